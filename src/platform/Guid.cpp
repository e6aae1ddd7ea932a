/*
 * Makes, prints, parses and hashes GUIDs. A new one is 16 random bytes with the version and
 * variant bits forced in, and FillRandom throws rather than let it be built from a buffer that was
 * not filled. Parsing accepts just the braced 38-character form that GUIDToString prints, with hex
 * digits of either case; StringToGUID is the throwing wrapper round TryStringToGUID.
 */
#include "linkwell/platform/Guid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include "platform/win32/Win32.h"
#else
#include <openssl/rand.h>

#include "PosixCalls.h"
#endif

#include "linkwell/platform/Errors.h"

namespace linkwell {

namespace {

#ifdef _WIN32
void FillRandom(uint8_t* Buffer, std::size_t Count) {
    win32::FillSystemRandom(Buffer, Count);
}
#else
void FillRandom(uint8_t* Buffer, std::size_t Count) {
    // Without the system's source (a kernel too old, a sandbox that forbids it), OpenSSL's
    // generator fills the whole buffer.
    if (!posix::FillRandom(Buffer, Count) && RAND_bytes(Buffer, static_cast<int>(Count)) != 1)
        throw ELinkwellError("No cryptographic random source is available to make a GUID");
}
#endif

int HexValue(char C) {
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    return -1;
}

// Reads Digits hex digits from Text at Index into Value; false on a non-hex character.
bool ReadHex(std::string_view Text, std::size_t Index, std::size_t Digits, uint64_t& Value) {
    // Text[Index + I] is not range-checked, so the caller must have verified the length first, as
    // TryStringToGUID does.
    Value = 0;
    for (std::size_t I = 0; I < Digits; ++I) {
        const int V = HexValue(Text[Index + I]);
        if (V < 0)
            return false;
        // Each digit pushes the earlier ones up four bits: "1F" gives 1, then (1 << 4) | 15 = 31.
        Value = (Value << 4) | static_cast<uint64_t>(V);
    }
    return true;
}

} // namespace

TGUID NewGUID() {
    uint8_t Bytes[16];
    FillRandom(Bytes, sizeof Bytes);
    TGUID Guid;
    // Shifts put the first byte highest whatever the byte order of the machine.
    Guid.D1 = (uint32_t{Bytes[0]} << 24) | (uint32_t{Bytes[1]} << 16) | (uint32_t{Bytes[2]} << 8) | Bytes[3];
    Guid.D2 = static_cast<uint16_t>((Bytes[4] << 8) | Bytes[5]);
    // Version 4 (random) and the RFC 4122 variant.
    Guid.D3 = static_cast<uint16_t>((((Bytes[6] << 8) | Bytes[7]) & 0x0FFF) | 0x4000);
    std::memcpy(Guid.D4.data(), Bytes + 8, 8);
    // Keeps six random bits and sets the top two to binary 10: 0xFF becomes 0x3F, then 0xBF. The
    // fourth group therefore starts with 8, 9, A or B.
    Guid.D4[0] = static_cast<uint8_t>((Guid.D4[0] & 0x3F) | 0x80);
    return Guid;
}

std::string GUIDToString(const TGUID& Guid) {
    // 38 characters and the terminating zero.
    char Text[39];
    std::snprintf(Text, sizeof Text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.D1, Guid.D2, Guid.D3,
                  Guid.D4[0], Guid.D4[1], Guid.D4[2], Guid.D4[3], Guid.D4[4], Guid.D4[5], Guid.D4[6], Guid.D4[7]);
    return Text;
}

bool TryStringToGUID(std::string_view Text, TGUID& Guid) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (Text.size() != 38 || Text[0] != '{' || Text[37] != '}' || Text[9] != '-' || Text[14] != '-' ||
        Text[19] != '-' || Text[24] != '-')
        return false;
    TGUID Result;
    uint64_t V;
    if (!ReadHex(Text, 1, 8, V))
        return false;
    Result.D1 = static_cast<uint32_t>(V);
    if (!ReadHex(Text, 10, 4, V))
        return false;
    Result.D2 = static_cast<uint16_t>(V);
    if (!ReadHex(Text, 15, 4, V))
        return false;
    Result.D3 = static_cast<uint16_t>(V);
    // Where the two digits of each D4 byte start; the step from 22 to 25 passes over the dash at
    // 24.
    static constexpr std::size_t ByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (std::size_t I = 0; I < 8; ++I) {
        if (!ReadHex(Text, ByteAt[I], 2, V))
            return false;
        Result.D4[I] = static_cast<uint8_t>(V);
    }
    // Assigned only after every field has parsed, so a failed call leaves the caller's Guid as it
    // was.
    Guid = Result;
    return true;
}

TGUID StringToGUID(std::string_view Text) {
    TGUID Guid;
    if (!TryStringToGUID(Text, Guid)) {
        // Quote the text, shortened so that a huge input does not make a huge message.
        constexpr std::size_t Shown = 80;
        std::string Quoted(Text.substr(0, Shown));
        if (Text.size() > Shown)
            Quoted += "...";
        throw EConvertError("'" + Quoted + "' is not a valid GUID value");
    }
    return Guid;
}

std::size_t TGUIDHash::operator()(const TGUID& Guid) const noexcept {
    // FNV-1a over the 16 bytes, field by field so that padding never enters.
    uint64_t Hash = 14695981039346656037ull;
    // Feeds the low Bytes bytes of Value, lowest first, by shifting, so the hash does not depend
    // on the machine's byte order.
    auto Mix = [&](uint64_t Value, int Bytes) {
        for (int I = 0; I < Bytes; ++I) {
            Hash ^= (Value >> (8 * I)) & 0xFF;
            Hash *= 1099511628211ull;
        }
    };
    Mix(Guid.D1, 4);
    Mix(Guid.D2, 2);
    Mix(Guid.D3, 2);
    for (const uint8_t B : Guid.D4)
        Mix(B, 1);
    return static_cast<std::size_t>(Hash);
}

} // namespace linkwell
