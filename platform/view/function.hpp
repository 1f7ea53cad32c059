#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/error/error.hpp"
#include "platform/view/value.hpp"

namespace platform::view {

// A template function: its arguments in call order (a piped value last).
// An error stops the render and names the function and the place of the call.
using Function = std::function<Result<Value>(std::span<const Value>)>;

// Markup viewed in place, the result of a typed function: it stays valid
// for the render, as the argument it was made from does.
struct TrustedView {
  std::string_view html;
};

// A plain function of integers, booleans, texts and optional texts (a text
// or nothing) that gives an integer, a boolean, a time or a view of trusted
// markup, called on the render's own views of its arguments: no Value is
// made for them or for its result. An argument of another kind fails the
// call with the error text given.
class TypedFunction {
 public:
  template <class R, class... A>
  TypedFunction(R (*function)(A...), std::string mismatch)
      : function_(reinterpret_cast<void (*)()>(function)),
        call_(&Invoke<R, A...>),
        arity_(sizeof...(A)),
        mismatch_(std::move(mismatch)) {}

  Error Call(std::span<const ValueRef> args, ValueRef& result) const {
    if (args.size() != arity_) {
      return Error("wrong number of arguments: want " + std::to_string(arity_) + ", got " +
                   std::to_string(args.size()));
    }
    if (!call_(function_, args, result)) return Error(mismatch_);
    return {};
  }

 private:
  template <class A>
  static bool Fits(ValueRef v) {
    if constexpr (std::is_same_v<A, bool>) return v.GetKind() == ValueRef::Kind::Bool;
    else if constexpr (std::is_same_v<A, std::int64_t>) return v.GetKind() == ValueRef::Kind::Int;
    else if constexpr (std::is_same_v<A, std::optional<std::string_view>>)
      return v.GetKind() == ValueRef::Kind::Text || v.IsAbsent();
    else return v.GetKind() == ValueRef::Kind::Text;
  }
  template <class A>
  static A Take(ValueRef v) {
    if constexpr (std::is_same_v<A, bool>) return v.AsBool();
    else if constexpr (std::is_same_v<A, std::int64_t>) return v.AsInt();
    else if constexpr (std::is_same_v<A, std::optional<std::string_view>>) {
      return v.IsAbsent() ? std::nullopt : std::optional<std::string_view>(v.AsText());
    } else return v.AsText();
  }

  template <class R, class... A>
  static bool Invoke(void (*erased)(), std::span<const ValueRef> args, ValueRef& result) {
    static_assert(((std::is_same_v<A, bool> || std::is_same_v<A, std::int64_t> || std::is_same_v<A, std::string_view> ||
                    std::is_same_v<A, std::optional<std::string_view>>) &&
                   ...));
    static_assert(std::is_same_v<R, bool> || std::is_same_v<R, std::int64_t> || std::is_same_v<R, Time> ||
                  std::is_same_v<R, TrustedView>);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      if (!(Fits<A>(args[I]) && ...)) return false;
      const R r = reinterpret_cast<R (*)(A...)>(erased)(Take<A>(args[I])...);
      if constexpr (std::is_same_v<R, bool>) result = ValueRef::OfBool(r);
      else if constexpr (std::is_same_v<R, Time>) result = ValueRef::OfTime(r);
      else if constexpr (std::is_same_v<R, TrustedView>) result = ValueRef::OfTrusted(r.html);
      else result = ValueRef::OfInt(r);
      return true;
    }(std::index_sequence_for<A...>{});
  }

  void (*function_)();
  bool (*call_)(void (*)(), std::span<const ValueRef>, ValueRef&);
  std::size_t arity_;
  std::string mismatch_;
};

// Either kind of template function.
using AnyFunction = std::variant<Function, TypedFunction>;

}  // namespace platform::view
