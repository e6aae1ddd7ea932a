#pragma once

#include <string>
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @file
/// Login answer digests. The text is turned into bytes one UTF-16 code unit at a time: a unit
/// below 128 is that byte, any other unit is '?' (so a character outside the Basic Multilingual
/// Plane gives two). Digests are upper-case hexadecimal. Safe to call from several threads.

namespace linkwell {

/// The hashed bytes of Text under the 7-bit rule.
std::string SevenBitBytes(const std::string& Text);
/// MD5 of Text's 7-bit bytes: 32 upper-case hex characters.
std::string HashMD5Hex(const std::string& Text);
/// SHA-512 of Text's 7-bit bytes: 128 upper-case hex characters; empty when OpenSSL (on Windows:
/// the system) cannot provide SHA-512.
std::string HashSHA512Hex(const std::string& Text);
/// Initialises OpenSSL and reports whether SHA-512 can be fetched; remembers the outcome. On
/// Windows, which has no OpenSSL, reports whether the system (CNG) provides SHA-512.
bool LoadOpenSSLOnce();

} // namespace linkwell

LINKWELL_PUBLIC_END
