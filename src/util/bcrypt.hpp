// Password hashing with bcrypt, through the system's crypt library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kivo::util {

// bcrypt looks at no more than this many bytes of a password.
inline constexpr std::size_t kBcryptMaxPassword = 72;

// A "$2a$<cost>$" hash of `password` with a fresh random salt: 60 characters.
// A password with a NUL byte among the bytes that count is refused: bcrypt
// would stop reading there, so "\0secret" would set the empty password.
Result<std::string> bcryptHash(std::string_view password, int cost);

// Whether `hash` has bcrypt's text form ($2a$, $2b$ or $2y$, a two-digit
// cost, 53 characters of salt and digest).
bool isBcryptHash(std::string_view hash);

// Hashes `password` with the version, cost and salt of `hash` and compares
// the results in constant time. False for anything that is not a bcrypt
// hash, and for a password with a NUL byte among the bytes that count.
bool bcryptMatches(std::string_view hash, std::string_view password);

}  // namespace kivo::util
