// Field tables of the flat records (the inventory row records and the
// agent record). Each such record lists its fields once, in the order they
// are written to JSON:
//
//   static constexpr auto Fields() {
//     return std::tuple{Field("full_path", &TVTFimEntry::FullPath), ...};
//   }
//
// The member type gives the JSON kind: std::string is a text, int64_t an
// integer (a JSON number without fraction) and double a number. The JSON
// codec (record_json.hpp), the table reader and the test bed's database
// schema are all driven by these tables. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace vt_common_typedef {

enum class TVTFieldKind { kText, kInteger, kNumber };

template <typename Record, typename Member>
struct TVTField {
  std::string_view key;
  Member Record::*member;

  static constexpr TVTFieldKind kind() {
    if constexpr (std::is_same_v<Member, std::string>) {
      return TVTFieldKind::kText;
    } else if constexpr (std::is_same_v<Member, int64_t>) {
      return TVTFieldKind::kInteger;
    } else {
      static_assert(std::is_same_v<Member, double>, "fields are texts, integers or numbers");
      return TVTFieldKind::kNumber;
    }
  }
};

template <typename Record, typename Member>
constexpr TVTField<Record, Member> Field(std::string_view key, Member Record::*member) {
  return {key, member};
}

// The field table of Record, built once.
template <typename Record>
inline constexpr auto kFieldsOf = Record::Fields();

// Calls fn(field) for every field of Record, in order.
template <typename Record, typename Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, kFieldsOf<Record>);
}

template <typename Record>
constexpr size_t FieldCount() {
  return std::tuple_size_v<decltype(Record::Fields())>;
}

}  // namespace vt_common_typedef
