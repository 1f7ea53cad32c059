#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/record/record.hpp"

namespace platform::view {

class Value;
class ValueRef;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using Time = std::chrono::system_clock::time_point;

// Markup that is inserted as it stands: the result of the function noescape.
struct Trusted {
  std::string html;
};

// A record exposed by field name through its record::Describe declaration.
struct RecordType {
  struct Field {
    const RecordType* owner;  // the record type it is a field of
    std::string_view name;
    // The field's value; texts come back borrowed from the record, which
    // outlives the render.
    Value (*read)(const void* object);
    // The field as a view of the record's own data, nothing built; nullptr
    // for a field whose type has no such view (a map), which is read.
    ValueRef (*borrow)(const void* object) = nullptr;
    // A text field's characters, for a print that wants nothing else;
    // nullptr for other fields.
    std::string_view (*text)(const void* object) = nullptr;
  };
  std::string_view name;
  std::span<const Field> fields;  // in declaration order
  std::size_t objectBytes = 0;    // sizeof the record, for estimates of memory held

  // field is never null: a name not yet resolved holds a field of no type.
  bool Owns(const Field* field) const { return field->owner == this; }

  // The first field called fieldName, or nullptr when the record has none.
  const Field* Find(std::string_view fieldName) const {
    for (const Field& field : fields) {
      if (field.name == fieldName) return &field;
    }
    return nullptr;
  }
};

// A list or map shared by every Value that holds it. A borrowed one (no
// owner) points into data that outlives it, as the executor's values point
// into the render's data: copying it touches no reference count, which all
// threads rendering one cached page would otherwise fight over.
template <class T>
struct Shared {
  const T* items = nullptr;
  std::shared_ptr<const T> owner;
  // A map's number, never given to another map while the process lives, by
  // which a render may remember what it found in it; 0 for one not numbered.
  std::uint64_t serial = 0;
};

// The next map's number, from 1.
inline std::uint64_t NextMapSerial() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// View data: text, integer, boolean, time, trusted HTML, list, map or record.
// Lists, maps and records are shared, never copied, so a Value is cheap to
// copy and the data behind it is immutable once built.
class Value {
 public:
  struct Record {
    Record(const RecordType* type, std::shared_ptr<const void> shared)
        : type(type), object(shared.get()), owner(std::move(shared)) {}
    const RecordType* type;
    const void* object;
    std::shared_ptr<const void> owner;  // empty when borrowed
  };
  // A text owned by someone who outlives the render (a record, the template).
  struct Borrowed {
    std::string_view text;
  };
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::string, Borrowed, Trusted, Time, Shared<List>,
                               Shared<Map>, Record>;

  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Borrowed s) : v_(s) {}
  Value(Trusted t) : v_(std::move(t)) {}
  Value(Time t) : v_(t) {}
  Value(List l) : Value(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : Value(std::make_shared<const Map>(std::move(m))) {}
  Value(std::shared_ptr<const List> l) : v_(Shared<List>{l.get(), std::move(l)}) {}
  Value(std::shared_ptr<const Map> m) : v_(Shared<Map>{m.get(), std::move(m), NextMapSerial()}) {}
  Value(Record r) : v_(std::move(r)) {}

  // Values that view data outliving them, owning nothing.
  static Value BorrowedList(const List& list) { return Value(Storage(Shared<List>{&list, nullptr})); }
  static Value BorrowedMap(const Map& map, std::uint64_t serial) {
    return Value(Storage(Shared<Map>{&map, nullptr, serial}));
  }
  static Value BorrowedRecord(const RecordType* type, const void* object) {
    Record record(type, nullptr);
    record.object = object;
    return Value(Storage(std::move(record)));
  }

  const Storage& Get() const { return v_; }

  bool IsNone() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* AsInt() const { return std::get_if<std::int64_t>(&v_); }
  // The text of a text value, owned or borrowed; nullopt for other kinds.
  std::optional<std::string_view> AsText() const {
    if (auto s = std::get_if<std::string>(&v_)) return *s;
    if (auto b = std::get_if<Borrowed>(&v_)) return b->text;
    return std::nullopt;
  }
  const Trusted* AsTrusted() const { return std::get_if<Trusted>(&v_); }
  const Time* AsTime() const { return std::get_if<Time>(&v_); }
  const List* AsList() const {
    auto p = std::get_if<Shared<List>>(&v_);
    return p ? p->items : nullptr;
  }
  const Map* AsMap() const {
    auto p = std::get_if<Shared<Map>>(&v_);
    return p ? p->items : nullptr;
  }
  const Record* AsRecord() const { return std::get_if<Record>(&v_); }

 private:
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

// A view of a value that lives elsewhere (the view data, a record, the
// template, the values a render keeps): copied as plain bytes, owning
// nothing, so that rendering reads data without building values. A vector
// field of a record is viewed as a sequence of its elements in place.
class ValueRef {
 public:
  enum class Kind : std::uint8_t { Absent, Bool, Int, Text, Trusted, Time, List, Map, Record, Sequence };
  using ElementReader = ValueRef (*)(const void* element);

  ValueRef() = default;
  static ValueRef Of(const Value& v);
  static ValueRef OfBool(bool b) { return Scalar(Kind::Bool, b ? 1 : 0); }
  static ValueRef OfInt(std::int64_t i) { return Scalar(Kind::Int, static_cast<std::uint64_t>(i)); }
  static ValueRef OfText(std::string_view text) { return Chars(Kind::Text, text); }
  static ValueRef OfTrusted(std::string_view html) { return Chars(Kind::Trusted, html); }
  static ValueRef OfTime(Time t) {
    return Scalar(Kind::Time, static_cast<std::uint64_t>(t.time_since_epoch().count()));
  }
  static ValueRef OfList(const List& list) { return Pointing(Kind::List, &list); }
  static ValueRef OfMap(const Map& map, std::uint64_t serial) {
    ValueRef r = Pointing(Kind::Map, &map);
    r.word_ = serial;
    return r;
  }
  static ValueRef OfRecord(const RecordType* type, const void* object) {
    ValueRef r = Pointing(Kind::Record, object);
    r.type_ = type;
    return r;
  }
  static ValueRef OfSequence(const void* first, std::size_t count, std::size_t stride, ElementReader element) {
    ValueRef r = Pointing(Kind::Sequence, first);
    r.word_ = count;
    r.stride_ = static_cast<std::uint32_t>(stride);
    r.element_ = element;
    return r;
  }

  Kind GetKind() const { return kind_; }
  bool IsAbsent() const { return kind_ == Kind::Absent; }
  bool AsBool() const { return word_ != 0; }
  std::int64_t AsInt() const { return static_cast<std::int64_t>(word_); }
  // Text or Trusted: the characters.
  std::string_view AsText() const { return {static_cast<const char*>(data_), word_}; }
  Time AsTime() const { return Time(Time::duration(static_cast<Time::rep>(word_))); }
  const List& AsList() const { return *static_cast<const List*>(data_); }
  const Map& AsMap() const { return *static_cast<const Map*>(data_); }
  std::uint64_t MapSerial() const { return word_; }
  const RecordType* Type() const { return type_; }
  const void* Object() const { return data_; }
  // Sequence: the number of elements and one of them.
  std::size_t Count() const { return word_; }
  ValueRef Element(std::size_t i) const { return element_(static_cast<const char*>(data_) + i * stride_); }

 private:
  static ValueRef Scalar(Kind kind, std::uint64_t word) {
    ValueRef r;
    r.kind_ = kind;
    r.word_ = word;
    return r;
  }
  static ValueRef Chars(Kind kind, std::string_view text) {
    ValueRef r = Scalar(kind, text.size());
    r.data_ = text.data();
    return r;
  }
  static ValueRef Pointing(Kind kind, const void* data) {
    ValueRef r;
    r.kind_ = kind;
    r.data_ = data;
    return r;
  }

  Kind kind_ = Kind::Absent;
  std::uint32_t stride_ = 0;    // Sequence: the size of an element
  const void* data_ = nullptr;  // text, list, map, record, first element
  std::uint64_t word_ = 0;      // boolean, integer, time, text size, element count, map's serial
  union {
    const RecordType* type_ = nullptr;  // Record
    ElementReader element_;             // Sequence
  };
};

inline ValueRef ValueRef::Of(const Value& v) {
  const Value::Storage& held = v.Get();
  switch (held.index()) {
    case 1: return OfBool(*std::get_if<1>(&held));
    case 2: return OfInt(*std::get_if<2>(&held));
    case 3: return OfText(*std::get_if<3>(&held));
    case 4: return OfText(std::get_if<4>(&held)->text);
    case 5: return OfTrusted(std::get_if<5>(&held)->html);
    case 6: return OfTime(*std::get_if<6>(&held));
    case 7: return OfList(*std::get_if<7>(&held)->items);
    case 8: return OfMap(*std::get_if<8>(&held)->items, std::get_if<8>(&held)->serial);
    case 9: return OfRecord(std::get_if<9>(&held)->type, std::get_if<9>(&held)->object);
    default: return {};
  }
}

template <class T>
Value ToValue(const T& v);
template <record::Described T>
Value FromRecord(T record);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// A field read from a record that lives for the whole render: texts are
// borrowed rather than copied.
template <class M>
Value FieldValue(const M& member) {
  if constexpr (std::is_same_v<M, std::string>) {
    return Value::Borrowed{member};
  } else {
    return ToValue(member);
  }
}

template <record::Described T>
const RecordType* RecordTypeOf();

// The types a field may have that a ValueRef views in place.
template <class M>
constexpr bool Viewable() {
  if constexpr (std::is_same_v<M, std::string> || std::is_integral_v<M> || record::Described<M>) {
    return true;
  } else if constexpr (IsVector<M>::value) {
    return Viewable<typename M::value_type>();
  } else {
    return false;
  }
}

template <class M>
ValueRef ViewOf(const M& member) {
  if constexpr (std::is_same_v<M, std::string>) {
    return ValueRef::OfText(member);
  } else if constexpr (std::is_same_v<M, bool>) {
    return ValueRef::OfBool(member);
  } else if constexpr (std::is_integral_v<M>) {
    return ValueRef::OfInt(static_cast<std::int64_t>(member));
  } else if constexpr (record::Described<M>) {
    return ValueRef::OfRecord(RecordTypeOf<M>(), &member);
  } else {
    using Element = typename M::value_type;
    return ValueRef::OfSequence(member.data(), member.size(), sizeof(Element),
                                [](const void* element) { return ViewOf(*static_cast<const Element*>(element)); });
  }
}

template <record::Described T, std::size_t I>
const auto& Member(const void* object) {
  return static_cast<const T*>(object)->*(std::get<I>(record::Describe<T>::fields).member);
}

template <record::Described T, std::size_t I>
Value ReadField(const void* object) {
  return FieldValue(Member<T, I>(object));
}

template <record::Described T, std::size_t I>
constexpr ValueRef (*BorrowField())(const void*) {
  using M = std::remove_cvref_t<decltype(Member<T, I>(nullptr))>;
  if constexpr (Viewable<M>()) {
    return [](const void* object) { return ViewOf(Member<T, I>(object)); };
  } else {
    return nullptr;
  }
}

template <record::Described T, std::size_t I>
constexpr std::string_view (*TextField())(const void*) {
  using M = std::remove_cvref_t<decltype(Member<T, I>(nullptr))>;
  if constexpr (std::is_same_v<M, std::string>) {
    return [](const void* object) { return std::string_view(Member<T, I>(object)); };
  } else {
    return nullptr;
  }
}

template <record::Described T, std::size_t... I>
constexpr auto RecordFields(const RecordType* owner, std::index_sequence<I...>) {
  return std::array<RecordType::Field, sizeof...(I)>{
      RecordType::Field{owner, std::get<I>(record::Describe<T>::fields).name, &ReadField<T, I>, BorrowField<T, I>(),
                        TextField<T, I>()}...};
}

// A record type and its fields, which point back at it.
template <record::Described T>
struct RecordTypeHolder {
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(record::Describe<T>::fields)>>;
  static const RecordType type;
  static constexpr std::array<RecordType::Field, kCount> fields =
      RecordFields<T>(&type, std::make_index_sequence<kCount>{});
};
template <record::Described T>
const RecordType RecordTypeHolder<T>::type{record::Describe<T>::name, RecordTypeHolder<T>::fields, sizeof(T)};

template <record::Described T>
const RecordType* RecordTypeOf() {
  return &RecordTypeHolder<T>::type;
}

}  // namespace detail

// Wraps a described record; the view then reaches its fields by name.
template <record::Described T>
Value FromRecord(T record) {
  return Value::Record{detail::RecordTypeOf<T>(), std::make_shared<const T>(std::move(record))};
}

// Converts a plain C++ value into view data: integers, texts, booleans,
// vectors (lists), maps (keys printed as text) and described records.
template <class T>
Value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string>) {
    return Value(std::string(v));
  } else if constexpr (record::Described<T>) {
    return FromRecord(v);
  } else if constexpr (detail::IsVector<T>::value) {
    List list;
    list.reserve(v.size());
    for (const auto& item : v) list.push_back(ToValue(item));
    return Value(std::move(list));
  } else if constexpr (detail::IsMap<T>::value) {
    Map map;
    for (const auto& [key, item] : v) {
      if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(key)>>) {
        map.emplace(std::to_string(key), ToValue(item));
      } else {
        map.emplace(std::string(key), ToValue(item));
      }
    }
    return Value(std::move(map));
  } else {
    static_assert(sizeof(T) == 0, "no view conversion for this type");
  }
}

}  // namespace platform::view
