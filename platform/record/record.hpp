#pragma once

#include <string_view>
#include <tuple>
#include <utility>

// One declaration per record type names its fields once; the view engine reads
// the field names, the form decoder the form keys and the validator the rules.
namespace platform::record {

template <class T, class M>
struct Field {
  std::string_view name;
  M T::* member;
  std::string_view key{};    // form key; empty: never filled from a request body
  std::string_view rules{};  // validation rules, such as "required,max=255"
};

template <class T, class M>
Field(std::string_view, M T::*) -> Field<T, M>;
template <class T, class M>
Field(std::string_view, M T::*, std::string_view) -> Field<T, M>;
template <class T, class M>
Field(std::string_view, M T::*, std::string_view, std::string_view) -> Field<T, M>;

// Specialise beside the record:
//   template <> struct platform::record::Describe<Foo> {
//     static constexpr std::string_view name = "Foo";
//     static constexpr auto fields = std::tuple{Field{"ID", &Foo::ID}, ...};
//   };
template <class T>
struct Describe;

template <class T>
concept Described = requires {
  { Describe<T>::name } -> std::convertible_to<std::string_view>;
  Describe<T>::fields;
};

// Calls f(field) for every declared field of T, in declaration order.
template <Described T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, Describe<T>::fields);
}

}  // namespace platform::record
