/*
 * Wraps a few Windows calls so that the rest of the library deals in UTF-8 strings, byte vectors
 * and optionals. The two text conversions each ask the system for the size first, then convert
 * into a string of exactly that size; the error text passes through the UTF-16 to UTF-8 one.
 * Digests draw on a process-wide table of algorithm handles behind a mutex, while each call has
 * its own hash object. Failures surface differently: the random generator throws, digests and
 * UTF-8 decoding return nothing, and thread naming stays silent.
 */
#include "platform/win32/Win32.h"

// <windows.h> first: <bcrypt.h> needs its types.
#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <mutex>

#include "linkwell/platform/Errors.h"

namespace linkwell::win32 {

std::optional<std::wstring> WideFromUtf8(std::string_view Text) {
    // Empty input is a valid result here, but MultiByteToWideChar treats a length of 0 as an
    // error, so it must be answered before the call.
    if (Text.empty())
        return std::wstring();
    // The API takes an int length. A NUL is refused because a wide call reading a terminated
    // string would stop there and act on a shorter name.
    if (Text.size() > static_cast<std::size_t>(INT_MAX) || Text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const int Length = static_cast<int>(Text.size());
    // With an explicit length no terminator is counted: the two bytes C3 A9 give 1 unit, a
    // four-byte sequence gives 2 (a surrogate pair).
    const int Units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), Length, nullptr, 0);
    if (Units <= 0)
        return std::nullopt;
    std::wstring Wide(static_cast<std::size_t>(Units), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), Length, Wide.data(), Units) != Units)
        return std::nullopt;
    return Wide;
}

std::string Utf8FromWide(std::wstring_view Text) {
    if (Text.empty() || Text.size() > static_cast<std::size_t>(INT_MAX))
        return {};
    const int Length = static_cast<int>(Text.size());
    const int Bytes = ::WideCharToMultiByte(CP_UTF8, 0, Text.data(), Length, nullptr, 0, nullptr, nullptr);
    if (Bytes <= 0)
        return {};
    std::string Utf8(static_cast<std::size_t>(Bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, Text.data(), Length, Utf8.data(), Bytes, nullptr, nullptr);
    return Utf8;
}

std::string SystemErrorText(unsigned long Error) {
    wchar_t* Buffer = nullptr;
    // With ALLOCATE_BUFFER the system writes a pointer to its own memory into Buffer, hence the
    // cast of its address. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments
    // are passed.
    const DWORD Length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                          nullptr, Error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                          reinterpret_cast<wchar_t*>(&Buffer), 0, nullptr);
    std::string Text;
    if (Length > 0 && Buffer != nullptr)
        Text = Utf8FromWide(std::wstring_view(Buffer, Length));
    if (Buffer != nullptr)
        ::LocalFree(Buffer);
    // MAX_WIDTH_MASK turns the message's line breaks into spaces, so "Access is denied. " loses
    // its space, then its full stop.
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\r' || Text.back() == '\n' || Text.back() == '.'))
        Text.pop_back();
    if (Text.empty())
        Text = "Windows error " + std::to_string(Error);
    return Text;
}

void FillSystemRandom(uint8_t* Buffer, std::size_t Count) {
    while (Count > 0) {
        // Where size_t is wider than ULONG, a larger request is filled in several steps.
        const ULONG Step = Count > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(Count);
        const NTSTATUS Status = ::BCryptGenRandom(nullptr, Buffer, Step, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(Status))
            throw ELinkwellError("The system's random generator (BCryptGenRandom) failed with status " +
                                 std::to_string(static_cast<unsigned long>(Status)));
        Buffer += Step;
        Count -= Step;
    }
}

void NameThisThread(const wchar_t* Name) noexcept {
    // Looked up at run time, so that the library still loads on a system without it.
    using TSetThreadDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // The lookup runs once, at the first call, and its outcome is kept, a null one included.
    static const auto SetDescription = [] {
        const HMODULE Kernel = ::GetModuleHandleW(L"kernel32.dll");
        return Kernel == nullptr ? nullptr
                                 : reinterpret_cast<TSetThreadDescription>(
                                       reinterpret_cast<void (*)()>(::GetProcAddress(Kernel, "SetThreadDescription")));
    }();
    if (SetDescription != nullptr)
        SetDescription(::GetCurrentThread(), Name);
}

namespace {

// One provider per algorithm, opened at the first use and kept for the life of the process (a
// provider is costly to open and safe to share between threads). A failed open is not
// remembered, so the next call tries again.
struct TProviders {
    // Guards Handles, whose slots are indexed by the value of TDigestKind.
    std::mutex Lock;
    BCRYPT_ALG_HANDLE Handles[4] = {nullptr, nullptr, nullptr, nullptr};
};

TProviders& Providers() {
    static TProviders* State = new TProviders; // never destroyed: digests may run during exit
    return *State;
}

BCRYPT_ALG_HANDLE Provider(TDigestKind Kind) {
    // The order must match TDigestKind, where SHA512 comes before SHA384; a new kind needs an
    // entry here and a larger Handles array.
    static constexpr const wchar_t* Names[4] = {BCRYPT_MD5_ALGORITHM, BCRYPT_SHA256_ALGORITHM, BCRYPT_SHA512_ALGORITHM,
                                                BCRYPT_SHA384_ALGORITHM};
    const auto Index = static_cast<std::size_t>(Kind);
    auto& State = Providers();
    // Held across the open, so two threads cannot both open the same algorithm and lose one
    // handle.
    std::lock_guard Guard(State.Lock);
    if (State.Handles[Index] == nullptr) {
        BCRYPT_ALG_HANDLE Handle = nullptr;
        if (BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&Handle, Names[Index], nullptr, 0)))
            State.Handles[Index] = Handle;
    }
    return State.Handles[Index];
}

} // namespace

std::optional<std::vector<uint8_t>> Digest(TDigestKind Kind, const void* Data, std::size_t Count) {
    BCRYPT_ALG_HANDLE Algorithm = Provider(Kind);
    if (Algorithm == nullptr)
        return std::nullopt;
    DWORD Length = 0;
    ULONG Got = 0;
    if (!BCRYPT_SUCCESS(::BCryptGetProperty(Algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&Length),
                                            sizeof Length, &Got, 0)) ||
        Length == 0)
        return std::nullopt;
    BCRYPT_HASH_HANDLE Hash = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(Algorithm, &Hash, nullptr, 0, nullptr, 0, 0)))
        return std::nullopt;
    // Declared only once the hash exists, so every later return destroys it.
    struct TCloseHash {
        BCRYPT_HASH_HANDLE Handle;
        ~TCloseHash() { ::BCryptDestroyHash(Handle); }
    } Close{Hash};
    // BCryptHashData takes at most ULONG bytes a call.
    auto* Bytes = static_cast<const uint8_t*>(Data);
    // With Count 0 the loop is skipped and Data is never read; the result is the digest of empty
    // input.
    while (Count > 0) {
        const ULONG Step = Count > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(Count);
        if (!BCRYPT_SUCCESS(::BCryptHashData(Hash, const_cast<PUCHAR>(Bytes), Step, 0)))
            return std::nullopt;
        Bytes += Step;
        Count -= Step;
    }
    // BCryptFinishHash wants exactly the algorithm's digest length, for example 32 bytes for
    // SHA256.
    std::vector<uint8_t> Value(Length);
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(Hash, Value.data(), Length, 0)))
        return std::nullopt;
    return Value;
}

} // namespace linkwell::win32
