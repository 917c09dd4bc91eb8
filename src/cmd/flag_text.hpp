// How flag values are read from the command line and how texts are quoted in
// the parser's messages: the spellings and messages of Go's strconv and
// strconv.Quote, kept to the letter because scripts read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kivo::cmd {

// A signed 64-bit integer: an optional sign, then decimal digits, or "0x",
// "0o", "0b" or a bare leading "0" for hexadecimal, octal, binary and octal;
// single underscores may separate digits. Fails with
// `strconv.ParseInt: parsing "<text>": invalid syntax` or `...: value out of range`.
util::Result<std::int64_t> parseInteger(std::string_view text);

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False. Fails with
// `strconv.ParseBool: parsing "<text>": invalid syntax`.
util::Result<bool> parseSwitch(std::string_view text);

// The text in double quotes, with backslash escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8.
std::string quote(std::string_view text);

// The text in backquotes when it can stand there unchanged (no backquote, no
// control character but tab, valid UTF-8), otherwise as quote() gives it.
std::string backquote(std::string_view text);

// One character (a byte taken as a code point) in single quotes.
std::string quoteChar(unsigned char c);

}  // namespace kivo::cmd
