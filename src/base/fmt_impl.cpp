// fmt's out-of-line part, compiled once here. Built as headers into every
// file it added seconds to each file of the optimised build; linked as
// Debian's shared library it would be one more object to load at every
// start, built against the shared C++ library this program does not use.
#include <fmt/format-inl.h>

// The templates fmt's headers declare but define only in format-inl.h, for
// the types the headers use them with.
FMT_BEGIN_NAMESPACE
namespace detail {

template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template locale_ref::locale_ref(const std::locale& loc);
template auto locale_ref::get<std::locale>() const -> std::locale;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template auto decimal_point_impl(locale_ref) -> char;
template auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
