// Text helpers for what the launcher shows or logs: strings that come from
// game manifests, servers and the file system are not trusted to be valid
// UTF-8 or to be free of invisible characters.
#pragma once

#include <string>
#include <string_view>

namespace larkspur::game::text {

// Decodes UTF-8. Every maximal ill-formed subsequence becomes one U+FFFD, the
// "substitution of maximal subparts" practice of the Unicode Standard (ch. 3),
// which is also what the WHATWG Encoding Standard's decoder does, so the
// launcher shows the same text a browser would.
std::u32string decode_utf8_lossy(std::string_view bytes);

// Encodes Unicode scalar values as UTF-8. A value that is not a scalar value
// (a surrogate, or above U+10FFFF) is written as U+FFFD, so the result is
// always well-formed.
std::string encode_utf8(std::u32string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space characters at either end.
std::u32string_view trim_white_space(std::u32string_view text);

// False for characters of general category Cc, Cf, Cs, Co, Cn (unassigned),
// Zl, Zp, and Zs other than U+0020 SPACE, and for values above U+10FFFF;
// true for everything else (letters, marks, numbers, punctuation, symbols,
// U+0020).
bool is_printable(char32_t c);

// The simple upper-case mapping of the Unicode Character Database, one code
// point for one: U+00E9 gives U+00C9, U+00DF (whose capital is "SS") gives
// itself, as does every code point without a case.
char32_t simple_upper_case(char32_t c);

// The text as a double-quoted UTF-8 string in which nothing is invisible or
// ambiguous: a backslash goes before every " and \, NUL, tab, CR and LF become
// \0 \t \r \n, every other non-printable character becomes \u{hex} (lowercase,
// no leading zeros, e.g. \u{7f}, \u{200b}); all other characters are kept.
std::string quote(std::u32string_view text);

}  // namespace larkspur::game::text
