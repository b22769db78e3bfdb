// Text signatures, parsed at compile time. A method's docstring begins with
// its text signature ("name($self, a, b=0, *, c=None)\n--\n\n..."), which
// CPython shows through inspect.signature; the same text is the one source of
// the parameter names, which ones are keyword-only, and their defaults, so the
// binding can never disagree with what Python reports.
//
// Supported defaults: None, True, False and decimal integers. Anything else
// fails to compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvaran::py {

enum class DefaultKind : std::uint8_t { Required, None, True, False, Int };

struct Param {
  std::string_view name;
  bool keyword_only = false;
  DefaultKind default_kind = DefaultKind::Required;
  std::int64_t default_int = 0;

  constexpr bool required() const { return default_kind == DefaultKind::Required; }
};

template <std::size_t N>
struct Signature {
  std::string_view function;  // the name before '('
  std::array<Param, N> params{};
  std::size_t positional = 0;  // the first `positional` params may be given by position
};

namespace detail {

struct SignatureText {
  std::string_view function;
  std::string_view params;  // between the parentheses
};

// Not constexpr: reaching it during the compile-time parse is a compile error
// whose notes point here, with the reason as the argument.
inline void signature_error(const char* /*reason*/) {}

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

constexpr SignatureText split_signature(std::string_view doc) {
  const std::size_t open = doc.find('(');
  const std::size_t close = doc.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    signature_error("no parameter list");
  }
  if (doc.substr(close + 1, 5) != "\n--\n\n") signature_error("no \"\\n--\\n\\n\" after it");
  return {doc.substr(0, open), doc.substr(open + 1, close - open - 1)};
}

// Calls f(item) for every comma-separated item except the receiver.
template <class F>
constexpr void for_each_item(std::string_view params, F&& f) {
  bool first = true;
  while (true) {
    const std::size_t comma = params.find(',');
    const std::string_view item = trim(params.substr(0, comma));
    if (!item.empty() && !(first && (item == "$self" || item == "$cls"))) f(item);
    first = false;
    if (comma == std::string_view::npos) break;
    params.remove_prefix(comma + 1);
  }
}

constexpr std::int64_t parse_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) signature_error("empty integer default");
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') signature_error("unsupported default");
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) {
      signature_error("integer default out of range");
    }
  }
  return negative ? -v : v;
}

}  // namespace detail

// Number of parameters in a text signature (receiver and `*` not counted).
constexpr std::size_t count_params(std::string_view doc) {
  std::size_t n = 0;
  detail::for_each_item(detail::split_signature(doc).params, [&](std::string_view item) {
    if (item != "*") ++n;
  });
  return n;
}

template <std::size_t N>
constexpr Signature<N> parse_signature(std::string_view doc) {
  const detail::SignatureText text = detail::split_signature(doc);
  Signature<N> sig;
  sig.function = text.function;
  std::size_t i = 0;
  bool keyword_only = false;
  detail::for_each_item(text.params, [&](std::string_view item) {
    if (item == "*") {
      if (keyword_only) detail::signature_error("second '*'");
      keyword_only = true;
      return;
    }
    if (i >= N) detail::signature_error("too many parameters");
    Param p;
    p.keyword_only = keyword_only;
    const std::size_t eq = item.find('=');
    p.name = detail::trim(item.substr(0, eq));
    if (eq != std::string_view::npos) {
      const std::string_view d = detail::trim(item.substr(eq + 1));
      if (d == "None") {
        p.default_kind = DefaultKind::None;
      } else if (d == "True") {
        p.default_kind = DefaultKind::True;
      } else if (d == "False") {
        p.default_kind = DefaultKind::False;
      } else {
        p.default_kind = DefaultKind::Int;
        p.default_int = detail::parse_int(d);
      }
    } else if (!keyword_only && i > 0 && !sig.params[i - 1].required()) {
      detail::signature_error("required parameter after one with a default");
    }
    if (!keyword_only) sig.positional = i + 1;
    sig.params[i++] = p;
  });
  if (i != N) detail::signature_error("too few parameters");
  return sig;
}

// The parsed signature of a docstring held in a constexpr char array.
template <const auto& Doc>
struct SignatureOf {
  static constexpr std::string_view kText{Doc, sizeof(Doc) - 1};
  static constexpr std::size_t kCount = count_params(kText);
  static constexpr Signature<kCount> value = parse_signature<kCount>(kText);
};

}  // namespace kelvaran::py
