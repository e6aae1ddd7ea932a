#pragma once

// The Windows platform layer's own helpers: text for the wide (UTF-16) API, the system's reason
// for an error code, the system's random bytes and digests (CNG). Internal to the library (and
// its tests); only Windows builds compile the win32/ folders. Every call is safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linkwell::win32 {

/// Text for the wide API: UTF-8 to UTF-16. Nothing when Text is not valid UTF-8 (a name is
/// never opened as something else than the caller wrote) or holds a NUL.
std::optional<std::wstring> WideFromUtf8(std::string_view Text);
/// UTF-16 from the wide API to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view Text);

/// The system's text for a Win32 error code (GetLastError), in UTF-8, one line without a final
/// full stop; "Windows error N" when the system has none.
std::string SystemErrorText(unsigned long Error);

/// Fills Buffer with Count bytes from the system's cryptographic generator (BCryptGenRandom);
/// raises ELinkwellError when the system refuses.
void FillSystemRandom(uint8_t* Buffer, std::size_t Count);

/// Names the calling thread for debuggers and tools (SetThreadDescription, where the system has
/// it: Windows 10 1607 and later); nothing happens elsewhere.
void NameThisThread(const wchar_t* Name) noexcept;

/// The digests the library takes from the system (CNG).
enum class TDigestKind : uint8_t { MD5, SHA256, SHA512, SHA384 };
/// The digest of Count bytes at Data; nothing when the system cannot provide that algorithm.
std::optional<std::vector<uint8_t>> Digest(TDigestKind Kind, const void* Data, std::size_t Count);

} // namespace linkwell::win32
