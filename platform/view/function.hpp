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
// or nothing) that gives an integer, a boolean, a text, a time or a view of
// trusted markup, called on the render's own views of its arguments: no
// Value is made for them or for its result. A text it gives must outlive the
// render, as its context's does. An argument of another kind fails the call
// with the error text given.
//
// A function may take a context first (the settings it reads), given once
// here and passed on every call; the template's arguments follow it.
class TypedFunction {
 public:
  template <class R, class... A>
  TypedFunction(R (*function)(A...), std::string mismatch)
      : function_(reinterpret_cast<void (*)()>(function)),
        call_(&Invoke<R, A...>),
        arity_(sizeof...(A)),
        mismatch_(std::move(mismatch)) {}

  template <class C, class R, class... A>
  TypedFunction(R (*function)(const C&, A...), const C& context, std::string mismatch)
      : function_(reinterpret_cast<void (*)()>(function)),
        context_(&context),
        call_(&InvokeWith<C, R, A...>),
        arity_(sizeof...(A)),
        mismatch_(std::move(mismatch)) {}

  // False, without calling, when the arguments do not fit; Call tells why.
  bool TryCall(std::span<const ValueRef> args, ValueRef& result) const {
    return args.size() == arity_ && call_(function_, context_, args, result);
  }

  Error Call(std::span<const ValueRef> args, ValueRef& result) const {
    if (args.size() != arity_) {
      return Error("wrong number of arguments: want " + std::to_string(arity_) + ", got " +
                   std::to_string(args.size()));
    }
    if (!call_(function_, context_, args, result)) return Error(mismatch_);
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

  template <class R>
  static ValueRef ResultRef(const R& r) {
    static_assert(std::is_same_v<R, bool> || std::is_same_v<R, std::int64_t> || std::is_same_v<R, std::string_view> ||
                  std::is_same_v<R, Time> || std::is_same_v<R, TrustedView>);
    if constexpr (std::is_same_v<R, bool>) return ValueRef::OfBool(r);
    else if constexpr (std::is_same_v<R, std::string_view>) return ValueRef::OfText(r);
    else if constexpr (std::is_same_v<R, Time>) return ValueRef::OfTime(r);
    else if constexpr (std::is_same_v<R, TrustedView>) return ValueRef::OfTrusted(r.html);
    else return ValueRef::OfInt(r);
  }

  // Calls f on the arguments taken as A..., false when one is not of its kind.
  template <class... A, class F>
  static bool Apply(std::span<const ValueRef> args, const F& f) {
    static_assert(((std::is_same_v<A, bool> || std::is_same_v<A, std::int64_t> || std::is_same_v<A, std::string_view> ||
                    std::is_same_v<A, std::optional<std::string_view>>) &&
                   ...));
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      if (!(Fits<A>(args[I]) && ...)) return false;
      f(Take<A>(args[I])...);
      return true;
    }(std::index_sequence_for<A...>{});
  }

  template <class R, class... A>
  static bool Invoke(void (*erased)(), const void*, std::span<const ValueRef> args, ValueRef& result) {
    return Apply<A...>(args, [&](A... a) { result = ResultRef(reinterpret_cast<R (*)(A...)>(erased)(a...)); });
  }

  template <class C, class R, class... A>
  static bool InvokeWith(void (*erased)(), const void* context, std::span<const ValueRef> args, ValueRef& result) {
    const C& c = *static_cast<const C*>(context);
    return Apply<A...>(args,
                       [&](A... a) { result = ResultRef(reinterpret_cast<R (*)(const C&, A...)>(erased)(c, a...)); });
  }

  void (*function_)();
  const void* context_ = nullptr;
  bool (*call_)(void (*)(), const void*, std::span<const ValueRef>, ValueRef&);
  std::size_t arity_;
  std::string mismatch_;
};

// Either kind of template function.
using AnyFunction = std::variant<Function, TypedFunction>;

}  // namespace platform::view
