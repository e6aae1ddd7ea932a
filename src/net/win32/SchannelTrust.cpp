#include "net/win32/SchannelTrust.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include <bcrypt.h>
#include <ncrypt.h>
#include <ws2tcpip.h>

#include "linkwell/platform/Errors.h"
#include "platform/win32/Win32.h"

namespace linkwell::detail {
namespace {

// OpenSSL's default verification depth: a longer chain is refused.
constexpr std::size_t MaxChain = 100;
// A PEM file bigger than this is not a certificate or key file.
constexpr DWORD MaxPEMBytes = 16u << 20;

std::wstring Wide(const std::string& Text) {
    if (Text.empty())
        return {};
    const int Count = MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    std::wstring Out(static_cast<std::size_t>(Count > 0 ? Count : 0), L'\0');
    if (Count > 0)
        MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Out.data(), Count);
    return Out;
}

std::string Narrow(const wchar_t* Text, std::size_t Length) {
    if (Length == 0)
        return {};
    const int Count = WideCharToMultiByte(CP_UTF8, 0, Text, static_cast<int>(Length), nullptr, 0, nullptr, nullptr);
    std::string Out(static_cast<std::size_t>(Count > 0 ? Count : 0), '\0');
    if (Count > 0)
        WideCharToMultiByte(CP_UTF8, 0, Text, static_cast<int>(Length), Out.data(), Count, nullptr, nullptr);
    return Out;
}

std::string SystemErrorText(DWORD Code) {
    char Buffer[512] = {};
    const DWORD Length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, Code, 0,
                                        Buffer, sizeof Buffer, nullptr);
    std::string Text(Buffer, Length);
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r' || Text.back() == ' ' || Text.back() == '.'))
        Text.pop_back();
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "0x%08lX", static_cast<unsigned long>(Code));
    return Text.empty() ? std::string("error ") + Hex : Text + " (" + Hex + ")";
}

std::string ReadFileText(const std::string& Path, const std::string& What) {
    HANDLE File = CreateFileW(Wide(Path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE)
        throw ESocketError("Cannot load the " + What + " \"" + Path + "\": " + SystemErrorText(GetLastError()));
    std::string Text;
    char Buffer[65536];
    for (;;) {
        DWORD Got = 0;
        if (!ReadFile(File, Buffer, sizeof Buffer, &Got, nullptr)) {
            const DWORD Code = GetLastError();
            CloseHandle(File);
            throw ESocketError("Cannot load the " + What + " \"" + Path + "\": " + SystemErrorText(Code));
        }
        if (Got == 0)
            break;
        if (Text.size() + Got > MaxPEMBytes) {
            CloseHandle(File);
            throw ESocketError("Cannot load the " + What + " \"" + Path + "\": larger than a PEM file can be");
        }
        Text.append(Buffer, Got);
    }
    CloseHandle(File);
    return Text;
}

struct TPEMBlock {
    std::string Label; // "CERTIFICATE", "PRIVATE KEY", ...
    std::vector<unsigned char> Der;
};

// The blocks of a PEM text; a block whose base64 does not decode has no bytes.
std::vector<TPEMBlock> PEMBlocks(const std::string& Text) {
    std::vector<TPEMBlock> Blocks;
    constexpr std::string_view Begin = "-----BEGIN ";
    constexpr std::string_view End = "-----END ";
    std::size_t At = 0;
    while ((At = Text.find(Begin, At)) != std::string::npos) {
        const std::size_t LabelStart = At + Begin.size();
        const std::size_t LabelEnd = Text.find("-----", LabelStart);
        if (LabelEnd == std::string::npos)
            break;
        TPEMBlock Block;
        Block.Label = Text.substr(LabelStart, LabelEnd - LabelStart);
        const std::size_t BodyStart = LabelEnd + 5;
        const std::string Closing = std::string(End) + Block.Label + "-----";
        const std::size_t BodyEnd = Text.find(Closing, BodyStart);
        if (BodyEnd == std::string::npos)
            break;
        At = BodyEnd + Closing.size();
        const std::string Body = Text.substr(BodyStart, BodyEnd - BodyStart);
        DWORD Size = 0;
        if (CryptStringToBinaryA(Body.c_str(), static_cast<DWORD>(Body.size()), CRYPT_STRING_BASE64, nullptr, &Size,
                                 nullptr, nullptr) &&
            Size > 0) {
            Block.Der.resize(Size);
            if (!CryptStringToBinaryA(Body.c_str(), static_cast<DWORD>(Body.size()), CRYPT_STRING_BASE64,
                                      Block.Der.data(), &Size, nullptr, nullptr))
                Size = 0;
            Block.Der.resize(Size);
        }
        Blocks.push_back(std::move(Block)); // empty Der: the base64 does not decode
    }
    return Blocks;
}

// Decodes Type from Der into a LocalAlloc'ed structure; null when it does not decode.
template <typename T> struct TDecoded {
    T* Value = nullptr;
    DWORD Size = 0;
    TDecoded(LPCSTR Type, const BYTE* Der, DWORD Count) {
        void* Out = nullptr;
        if (CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, Type, Der, Count, CRYPT_DECODE_ALLOC_FLAG,
                                nullptr, &Out, &Size))
            Value = static_cast<T*>(Out);
    }
    ~TDecoded() {
        if (Value)
            LocalFree(Value);
    }
    TDecoded(const TDecoded&) = delete;
    TDecoded& operator=(const TDecoded&) = delete;
    T* operator->() const { return Value; }
    explicit operator bool() const { return Value != nullptr; }
};

bool SameName(const CERT_NAME_BLOB& A, const CERT_NAME_BLOB& B) {
    return A.cbData == B.cbData && std::memcmp(A.pbData, B.pbData, A.cbData) == 0;
}

// Whether the authority key identifier of Subject, when it has one, fits Issuer: its key
// identifier that of Issuer's key (when Issuer states one), its serial number Issuer's.
bool KeyIdentifierFits(PCCERT_CONTEXT Subject, PCCERT_CONTEXT Issuer) {
    const CERT_INFO* Info = Subject->pCertInfo;
    const PCERT_EXTENSION Authority =
        CertFindExtension(szOID_AUTHORITY_KEY_IDENTIFIER2, Info->cExtension, Info->rgExtension);
    if (!Authority)
        return true;
    TDecoded<CERT_AUTHORITY_KEY_ID2_INFO> Id(X509_AUTHORITY_KEY_ID2, Authority->Value.pbData, Authority->Value.cbData);
    if (!Id)
        return false;
    if (Id->KeyId.cbData > 0) {
        const CERT_INFO* Of = Issuer->pCertInfo;
        if (const PCERT_EXTENSION Own =
                CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, Of->cExtension, Of->rgExtension)) {
            TDecoded<CRYPT_DATA_BLOB> Key(X509_OCTET_STRING, Own->Value.pbData, Own->Value.cbData);
            if (Key &&
                (Key->cbData != Id->KeyId.cbData || std::memcmp(Key->pbData, Id->KeyId.pbData, Key->cbData) != 0))
                return false;
        }
    }
    if (Id->AuthorityCertSerialNumber.cbData > 0 &&
        !CertCompareIntegerBlob(&Id->AuthorityCertSerialNumber, &Issuer->pCertInfo->SerialNumber))
        return false;
    return true;
}

// Whether Issuer may have issued Subject, by names and key identifiers (the signature is checked
// later, as a finding of its own).
bool LikelyIssued(PCCERT_CONTEXT Subject, PCCERT_CONTEXT Issuer) {
    return SameName(Subject->pCertInfo->Issuer, Issuer->pCertInfo->Subject) && KeyIdentifierFits(Subject, Issuer);
}

// A certificate that names itself as its issuer, with key identifiers that agree.
bool SelfIssued(PCCERT_CONTEXT Cert) {
    return LikelyIssued(Cert, Cert);
}

bool SameCertificate(PCCERT_CONTEXT A, PCCERT_CONTEXT B) {
    return A->cbCertEncoded == B->cbCertEncoded &&
           std::memcmp(A->pbCertEncoded, B->pbCertEncoded, A->cbCertEncoded) == 0;
}

bool ECDSASignedBy(PCCERT_CONTEXT Subject, PCCERT_CONTEXT Issuer, bool& Checked);

bool SignedBy(PCCERT_CONTEXT Subject, PCCERT_CONTEXT Issuer) {
    bool Checked = false;
    const bool Signed = ECDSASignedBy(Subject, Issuer, Checked);
    if (Checked)
        return Signed;
    return CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                             const_cast<CERT_CONTEXT*>(Subject), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                             const_cast<CERT_CONTEXT*>(Issuer), 0, nullptr) != FALSE;
}

// The key usage bits of a certificate; false when it has no key usage extension (any use).
bool KeyUsage(PCCERT_CONTEXT Cert, BYTE& Bits) {
    Bits = 0;
    return CertGetIntendedKeyUsage(X509_ASN_ENCODING, Cert->pCertInfo, &Bits, 1) != FALSE;
}

// Whether a key usage extension, when there is one, allows any of Wanted.
bool UsageAllows(PCCERT_CONTEXT Cert, BYTE Wanted) {
    BYTE Bits = 0;
    return !KeyUsage(Cert, Bits) || (Bits & Wanted) != 0;
}

// Whether the certificate is a CA, as the OpenSSL library decides it: a key usage, when present,
// must allow signing certificates; then the basic constraints decide when present; without them
// an old (version 1) self-signed root or a key usage that allows signing certificates counts.
bool MayIssue(PCCERT_CONTEXT Cert) {
    const CERT_INFO* Info = Cert->pCertInfo;
    BYTE Bits = 0;
    const bool HasUsage = KeyUsage(Cert, Bits);
    if (HasUsage && !(Bits & CERT_KEY_CERT_SIGN_KEY_USAGE))
        return false;
    if (const PCERT_EXTENSION Extension =
            CertFindExtension(szOID_BASIC_CONSTRAINTS2, Info->cExtension, Info->rgExtension)) {
        TDecoded<CERT_BASIC_CONSTRAINTS2_INFO> Constraints(X509_BASIC_CONSTRAINTS2, Extension->Value.pbData,
                                                           Extension->Value.cbData);
        return Constraints && Constraints->fCA;
    }
    return (Info->dwVersion == CERT_V1 && SelfIssued(Cert)) || HasUsage;
}

// The path length a CA's basic constraints allow below it; false when they set none.
bool PathLengthLimit(PCCERT_CONTEXT Cert, std::size_t& Allowed) {
    const CERT_INFO* Info = Cert->pCertInfo;
    const PCERT_EXTENSION Extension = CertFindExtension(szOID_BASIC_CONSTRAINTS2, Info->cExtension, Info->rgExtension);
    if (!Extension)
        return false;
    TDecoded<CERT_BASIC_CONSTRAINTS2_INFO> Constraints(X509_BASIC_CONSTRAINTS2, Extension->Value.pbData,
                                                       Extension->Value.cbData);
    if (!Constraints || !Constraints->fPathLenConstraint)
        return false;
    Allowed = Constraints->dwPathLenConstraint;
    return true;
}

// Whether an extended key usage, when there is one, names TLS servers (or server-gated crypto).
bool ExtendedUsageForServers(PCCERT_CONTEXT Cert) {
    const CERT_INFO* Info = Cert->pCertInfo;
    const PCERT_EXTENSION Extension = CertFindExtension(szOID_ENHANCED_KEY_USAGE, Info->cExtension, Info->rgExtension);
    if (!Extension)
        return true;
    TDecoded<CERT_ENHKEY_USAGE> Usage(X509_ENHANCED_KEY_USAGE, Extension->Value.pbData, Extension->Value.cbData);
    if (!Usage)
        return false;
    for (DWORD I = 0; I < Usage->cUsageIdentifier; ++I) {
        const std::string_view Oid = Usage->rgpszUsageIdentifier[I];
        if (Oid == szOID_PKIX_KP_SERVER_AUTH || Oid == "2.16.840.1.113730.4.1" || Oid == "1.3.6.1.4.1.311.10.3.3")
            return true;
    }
    return false;
}

// Whether the certificate carries a Netscape certificate type that leaves out TLS servers.
bool NetscapeTypeRefusesServers(PCCERT_CONTEXT Cert) {
    const CERT_INFO* Info = Cert->pCertInfo;
    const PCERT_EXTENSION Extension = CertFindExtension("2.16.840.1.113730.1.1", Info->cExtension, Info->rgExtension);
    if (!Extension)
        return false;
    TDecoded<CRYPT_BIT_BLOB> Type(X509_BITS, Extension->Value.pbData, Extension->Value.cbData);
    constexpr BYTE SSLServer = 0x40; // the second bit
    return !Type || Type->cbData == 0 || !(Type->pbData[0] & SSLServer);
}

// The extensions the verification acts on (or, like the CRL points and the policies, may pass
// over); a critical extension of any other kind refuses its certificate. Name constraints are
// known but not applied here: a certificate that has them is refused apart (see Decide).
bool KnownExtension(std::string_view Oid) {
    static constexpr std::string_view Known[] = {
        "2.5.29.15", // key usage
        "2.5.29.17", // alternative names
        "2.5.29.19", // basic constraints
        "2.5.29.30", // name constraints
        "2.5.29.31", // CRL distribution points
        "2.5.29.32", // certificate policies
        "2.5.29.33", // policy mappings
        "2.5.29.36", // policy constraints
        "2.5.29.37", // extended key usage
        "2.5.29.54", // inhibit any policy
        "2.16.840.1.113730.1.1", // Netscape certificate type
        "1.3.6.1.5.5.7.1.7",  // IP address blocks
        "1.3.6.1.5.5.7.1.8",  // AS identifiers
        "1.3.6.1.5.5.7.1.14", // proxy certificate information
    };
    return std::find(std::begin(Known), std::end(Known), Oid) != std::end(Known);
}

bool HasUnknownCritical(PCCERT_CONTEXT Cert) {
    const CERT_INFO* Info = Cert->pCertInfo;
    for (DWORD I = 0; I < Info->cExtension; ++I)
        if (Info->rgExtension[I].fCritical && !KnownExtension(Info->rgExtension[I].pszObjId))
            return true;
    return false;
}

// The purpose check of each certificate of the chain for a TLS server: the server's own must be
// meant for servers and, by its key usage, for signing or key exchange; a CA above it must be a
// CA and not be kept from TLS servers by its extended key usage.
bool ServesPurpose(PCCERT_CONTEXT Cert, bool AsCA) {
    if (!ExtendedUsageForServers(Cert))
        return false;
    if (AsCA)
        return MayIssue(Cert);
    if (NetscapeTypeRefusesServers(Cert))
        return false;
    return UsageAllows(Cert, CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_KEY_ENCIPHERMENT_KEY_USAGE |
                                 CERT_KEY_AGREEMENT_KEY_USAGE);
}

bool EqualNoCase(std::string_view A, std::string_view B) {
    if (A.size() != B.size())
        return false;
    for (std::size_t I = 0; I < A.size(); ++I) {
        const auto Lower = [](char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; };
        if (Lower(A[I]) != Lower(B[I]))
            return false;
    }
    return true;
}

bool HostNameCharacter(char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-';
}

// Whether the part of a pattern behind "*." can carry a wildcard: two labels at least, each of
// letters, digits and hyphens, none empty, none beginning or ending with a hyphen.
bool WildcardBase(std::string_view Rest) {
    std::size_t Labels = 0;
    for (;;) {
        const std::size_t Dot = Rest.find('.');
        const std::string_view Label = Rest.substr(0, Dot);
        if (Label.empty() || Label.front() == '-' || Label.back() == '-' ||
            !std::all_of(Label.begin(), Label.end(), HostNameCharacter))
            return false;
        ++Labels;
        if (Dot == std::string_view::npos)
            return Labels >= 2;
        Rest.remove_prefix(Dot + 1);
    }
}

// A certificate's DNS name (its bytes as they stand in the certificate) against the host: equal
// ignoring the case of ASCII letters, byte for byte (a NUL or a trailing dot is part of the name),
// or a wildcard that stands for the whole first label ("*.example.org" for "a.example.org" and
// "xn--bcher-kva.example.org", never "*.org", "a*.example.org", "a_b.example.org" nor
// "b.a.example.org").
bool NameMatches(std::string_view Pattern, std::string_view Host) {
    if (Pattern.empty() || Host.empty() || Pattern.find('\0') != std::string_view::npos)
        return false;
    if (EqualNoCase(Pattern, Host))
        return true;
    if (!Pattern.starts_with("*.") || !WildcardBase(Pattern.substr(2)))
        return false;
    const std::size_t Dot = Host.find('.');
    if (Dot == 0 || Dot == std::string_view::npos)
        return false;
    const std::string_view First = Host.substr(0, Dot);
    return std::all_of(First.begin(), First.end(), HostNameCharacter) &&
           EqualNoCase(Pattern.substr(1), Host.substr(Dot));
}

// The 4 or 16 bytes of an IP address text; empty when it is a host name.
std::vector<unsigned char> AddressBytes(const std::string& Host) {
    in_addr V4{};
    if (InetPtonA(AF_INET, Host.c_str(), &V4) == 1)
        return {reinterpret_cast<unsigned char*>(&V4), reinterpret_cast<unsigned char*>(&V4) + 4};
    in6_addr V6{};
    if (InetPtonA(AF_INET6, Host.c_str(), &V6) == 1)
        return {reinterpret_cast<unsigned char*>(&V6), reinterpret_cast<unsigned char*>(&V6) + 16};
    return {};
}

std::chrono::system_clock::time_point TimeOf(const FILETIME& Time) {
    // FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is 11644473600 s later.
    const uint64_t Ticks = (static_cast<uint64_t>(Time.dwHighDateTime) << 32) | Time.dwLowDateTime;
    const int64_t Seconds = static_cast<int64_t>(Ticks / 10000000) - 11644473600LL;
    return std::chrono::system_clock::time_point(std::chrono::seconds(Seconds));
}

// The short names the OpenSSL path prints for the attributes of a name.
const char* ShortName(std::string_view Oid) {
    struct TName {
        std::string_view Oid;
        const char* Name;
    };
    static constexpr TName Names[] = {
        {"2.5.4.3", "CN"},
        {"2.5.4.6", "C"},
        {"2.5.4.7", "L"},
        {"2.5.4.8", "ST"},
        {"2.5.4.10", "O"},
        {"2.5.4.11", "OU"},
        {"2.5.4.9", "street"},
        {"2.5.4.5", "serialNumber"},
        {"2.5.4.4", "SN"},
        {"2.5.4.42", "GN"},
        {"2.5.4.12", "title"},
        {"2.5.4.43", "initials"},
        {"2.5.4.46", "dnQualifier"},
        {"2.5.4.65", "pseudonym"},
        {"2.5.4.17", "postalCode"},
        {"0.9.2342.19200300.100.1.25", "DC"},
        {"0.9.2342.19200300.100.1.1", "UID"},
        {"1.2.840.113549.1.9.1", "emailAddress"},
    };
    for (const TName& Name : Names)
        if (Name.Oid == Oid)
            return Name.Name;
    return nullptr;
}

// One attribute value escaped as RFC 2253 and the OpenSSL path do: ",+\"\\<>;" with a
// backslash, a leading '#' or space and a trailing space too, and control characters and every
// byte of a character past ASCII as \XX.
std::string EscapedValue(const std::string& Value) {
    std::string Out;
    for (std::size_t I = 0; I < Value.size(); ++I) {
        const auto Byte = static_cast<unsigned char>(Value[I]);
        char Hex[4];
        if (Byte < 0x20 || Byte >= 0x7f) {
            std::snprintf(Hex, sizeof Hex, "\\%02X", Byte);
            Out += Hex;
        } else if (std::strchr(",+\"\\<>;", Byte) || ((I == 0) && (Byte == '#' || Byte == ' ')) ||
                   (I + 1 == Value.size() && Byte == ' ')) {
            Out += '\\';
            Out += static_cast<char>(Byte);
        } else {
            Out += static_cast<char>(Byte);
        }
    }
    return Out;
}

// The text of a decoded name attribute (X509_UNICODE_NAME: a wide string), without the
// terminating NUL some versions count in its length.
std::string ValueText(const CERT_RDN_ATTR& Attribute) {
    const auto* Text = reinterpret_cast<const wchar_t*>(Attribute.Value.pbData);
    std::size_t Length = Attribute.Value.cbData / sizeof(wchar_t);
    while (Length > 0 && Text[Length - 1] == L'\0')
        --Length;
    return Narrow(Text, Length);
}

// The parts of a DER encoding this file reads by itself: one element's tag, its content and
// what follows it. False when the bytes are not one well-formed element.
struct TDer {
    unsigned char Tag = 0;
    const unsigned char* Content = nullptr;
    std::size_t Length = 0;
    const unsigned char* Next = nullptr;
};
bool ReadDer(const unsigned char* At, const unsigned char* End, TDer& Out) {
    if (End - At < 2)
        return false;
    Out.Tag = At[0];
    std::size_t Length = At[1];
    At += 2;
    if (Length & 0x80) {
        const std::size_t Bytes = Length & 0x7f;
        if (Bytes == 0 || Bytes > 4 || static_cast<std::size_t>(End - At) < Bytes)
            return false;
        Length = 0;
        for (std::size_t I = 0; I < Bytes; ++I)
            Length = (Length << 8) | At[I];
        At += Bytes;
    }
    if (Length > static_cast<std::size_t>(End - At))
        return false;
    Out.Content = At;
    Out.Length = Length;
    Out.Next = At + Length;
    return true;
}

// The algorithm and the inner key of a PKCS #8 private key (SEQUENCE { version, SEQUENCE {
// algorithm, parameters }, OCTET STRING key }); false when it is not one.
bool SplitPkcs8(const std::vector<unsigned char>& Der, std::string& Algorithm, std::vector<unsigned char>& Key) {
    const unsigned char* End = Der.data() + Der.size();
    TDer Outer, Version, AlgorithmPart, Oid, Inner;
    if (!ReadDer(Der.data(), End, Outer) || Outer.Tag != 0x30)
        return false;
    const unsigned char* Stop = Outer.Content + Outer.Length;
    if (!ReadDer(Outer.Content, Stop, Version) || Version.Tag != 0x02 || !ReadDer(Version.Next, Stop, AlgorithmPart) ||
        AlgorithmPart.Tag != 0x30 ||
        !ReadDer(AlgorithmPart.Content, AlgorithmPart.Content + AlgorithmPart.Length, Oid) || Oid.Tag != 0x06 ||
        !ReadDer(AlgorithmPart.Next, Stop, Inner) || Inner.Tag != 0x04)
        return false;
    // The dotted form of the algorithm's identifier.
    Algorithm.clear();
    unsigned long Arc = 0;
    for (std::size_t I = 0; I < Oid.Length; ++I) {
        Arc = (Arc << 7) | (Oid.Content[I] & 0x7f);
        if (Oid.Content[I] & 0x80)
            continue;
        if (Algorithm.empty())
            Algorithm =
                Arc < 80 ? std::to_string(Arc / 40) + "." + std::to_string(Arc % 40) : "2." + std::to_string(Arc - 80);
        else
            Algorithm += "." + std::to_string(Arc);
        Arc = 0;
    }
    Key.assign(Inner.Content, Inner.Content + Inner.Length);
    return true;
}

// An ECDSA signature on a certificate, checked here rather than by crypt32: the signature's two
// integers are handed to CNG at the curve's full width, also when one of them is shorter (about
// one signature in a hundred), which Wine's crypt32 refuses as a bad signature. Checked is
// false for a signature of another kind, left to crypt32.
bool ECDSASignedBy(PCCERT_CONTEXT Subject, PCCERT_CONTEXT Issuer, bool& Checked) {
    Checked = false;
    const std::string_view Algorithm = Subject->pCertInfo->SignatureAlgorithm.pszObjId
                                           ? Subject->pCertInfo->SignatureAlgorithm.pszObjId
                                           : "";
    win32::TDigestKind Kind;
    if (Algorithm == szOID_ECDSA_SHA256)
        Kind = win32::TDigestKind::SHA256;
    else if (Algorithm == szOID_ECDSA_SHA384)
        Kind = win32::TDigestKind::SHA384;
    else if (Algorithm == szOID_ECDSA_SHA512)
        Kind = win32::TDigestKind::SHA512;
    else
        return false;
    Checked = true;
    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING }
    const unsigned char* Begin = Subject->pbCertEncoded;
    const unsigned char* End = Begin + Subject->cbCertEncoded;
    TDer Outer, Signed, AlgorithmPart, Value, Pair, R, S;
    if (!ReadDer(Begin, End, Outer) || Outer.Tag != 0x30)
        return false;
    const unsigned char* Stop = Outer.Content + Outer.Length;
    if (!ReadDer(Outer.Content, Stop, Signed) || Signed.Tag != 0x30 || !ReadDer(Signed.Next, Stop, AlgorithmPart) ||
        !ReadDer(AlgorithmPart.Next, Stop, Value) || Value.Tag != 0x03 || Value.Length < 1 || Value.Content[0] != 0)
        return false;
    // Ecdsa-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER }
    const unsigned char* Bits = Value.Content + 1;
    const unsigned char* BitsEnd = Value.Content + Value.Length;
    if (!ReadDer(Bits, BitsEnd, Pair) || Pair.Tag != 0x30 || Pair.Next != BitsEnd ||
        !ReadDer(Pair.Content, Pair.Next, R) || R.Tag != 0x02 || !ReadDer(R.Next, Pair.Next, S) || S.Tag != 0x02 ||
        S.Next != Pair.Next)
        return false;
    BCRYPT_KEY_HANDLE Key = nullptr;
    if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &Issuer->pCertInfo->SubjectPublicKeyInfo, 0, nullptr, &Key))
        return false;
    struct TKeyCloser {
        BCRYPT_KEY_HANDLE Handle;
        ~TKeyCloser() { BCryptDestroyKey(Handle); }
    } Close{Key};
    // The width of the curve from the issuer's point (0x04, then X and Y at that width): not every
    // CNG answers BCryptGetProperty for a key.
    const CRYPT_BIT_BLOB& Point = Issuer->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    if (Point.cbData < 3 || Point.cbData % 2 == 0 || Point.pbData[0] != 0x04 || Point.cbData > 2 * 128 + 1)
        return false;
    const std::size_t Width = (Point.cbData - 1) / 2;
    // Each integer without its sign byte and leading zeros, then left-padded to the width.
    std::vector<unsigned char> Raw(2 * Width, 0);
    const auto Place = [&](const TDer& Integer, std::size_t At) {
        const unsigned char* From = Integer.Content;
        std::size_t Length = Integer.Length;
        if (Length == 0 || (From[0] & 0x80))
            return false; // empty or negative
        while (Length > 0 && From[0] == 0) {
            ++From;
            --Length;
        }
        if (Length > Width)
            return false;
        std::memcpy(Raw.data() + At + Width - Length, From, Length);
        return true;
    };
    if (!Place(R, 0) || !Place(S, Width))
        return false;
    const std::size_t SignedLength = static_cast<std::size_t>(Signed.Next - Outer.Content);
    const std::optional<std::vector<uint8_t>> Hash = win32::Digest(Kind, Outer.Content, SignedLength);
    if (!Hash)
        return false;
    return BCRYPT_SUCCESS(BCryptVerifySignature(Key, nullptr, const_cast<PUCHAR>(Hash->data()),
                                                static_cast<ULONG>(Hash->size()), Raw.data(),
                                                static_cast<ULONG>(Raw.size()), 0));
}

TStore OpenMemoryStore() {
    HCERTSTORE Store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!Store)
        throw ESocketError("Cannot set up TLS: no certificate store: " + SystemErrorText(GetLastError()));
    return TStore(Store);
}

} // namespace

std::string VerifyErrorText(long Error) {
    switch (Error) {
    case verify::Ok:
        return "ok";
    case verify::Unspecified:
        return "unspecified certificate verification error";
    case verify::UnableToGetIssuerCert:
        return "unable to get issuer certificate";
    case verify::CertSignatureFailure:
        return "certificate signature failure";
    case verify::CertNotYetValid:
        return "certificate is not yet valid";
    case verify::CertHasExpired:
        return "certificate has expired";
    case verify::DepthZeroSelfSigned:
        return "self-signed certificate";
    case verify::SelfSignedInChain:
        return "self-signed certificate in certificate chain";
    case verify::UnableToGetIssuerLocally:
        return "unable to get local issuer certificate";
    case verify::UnableToVerifyLeafSignature:
        return "unable to verify the first certificate";
    case verify::ChainTooLong:
        return "certificate chain too long";
    case verify::InvalidCA:
        return "invalid CA certificate";
    case verify::PathLengthExceeded:
        return "path length constraint exceeded";
    case verify::KeyUsageNoCertSign:
        return "key usage does not include certificate signing";
    case verify::InvalidPurpose:
        return "unsuitable certificate purpose";
    case verify::UnhandledCriticalExtension:
        return "unhandled critical extension";
    case verify::UnsupportedConstraintType:
        return "unsupported name constraint type";
    case verify::ApplicationVerification:
        return "application verification failure";
    case verify::HostnameMismatch:
        return "hostname mismatch";
    case verify::IPAddressMismatch:
        return "IP address mismatch";
    default:
        return "certificate verification error " + std::to_string(Error);
    }
}

TKeyDigest PublicKeyDigest(PCCERT_CONTEXT Certificate) {
    BYTE* Der = nullptr;
    DWORD Size = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &Certificate->pCertInfo->SubjectPublicKeyInfo,
                             CRYPT_ENCODE_ALLOC_FLAG, nullptr, &Der, &Size))
        throw ESocketError("Cannot read a certificate's public key: " + SystemErrorText(GetLastError()));
    const std::optional<std::vector<uint8_t>> Hashed = win32::Digest(win32::TDigestKind::SHA256, Der, Size);
    LocalFree(Der);
    TKeyDigest Digest{};
    if (!Hashed || Hashed->size() != Digest.size())
        throw ESocketError("Cannot digest a certificate's public key: SHA-256 is not available");
    std::copy(Hashed->begin(), Hashed->end(), Digest.begin());
    return Digest;
}

std::string NameText(const CERT_NAME_BLOB& Name) {
    TDecoded<CERT_NAME_INFO> Info(X509_UNICODE_NAME, Name.pbData, Name.cbData);
    if (!Info)
        return {};
    std::string Text;
    for (DWORD R = Info->cRDN; R-- > 0;) {
        const CERT_RDN& Part = Info->rgRDN[R];
        for (DWORD A = Part.cRDNAttr; A-- > 0;) {
            const CERT_RDN_ATTR& Attribute = Part.rgRDNAttr[A];
            if (!Text.empty())
                Text += A + 1 == Part.cRDNAttr ? "," : "+";
            const char* Short = ShortName(Attribute.pszObjId);
            Text += Short ? Short : Attribute.pszObjId;
            Text += '=';
            std::string Value;
            if (Attribute.dwValueType == CERT_RDN_ENCODED_BLOB || Attribute.dwValueType == CERT_RDN_OCTET_STRING) {
                Value = "#";
                char Hex[3];
                for (DWORD I = 0; I < Attribute.Value.cbData; ++I) {
                    std::snprintf(Hex, sizeof Hex, "%02X", Attribute.Value.pbData[I]);
                    Value += Hex;
                }
                Text += Value;
                continue;
            }
            Text += EscapedValue(ValueText(Attribute));
        }
    }
    return Text;
}

TTLSCertificateInfo CertificateInfo(PCCERT_CONTEXT Certificate) {
    TTLSCertificateInfo Info;
    Info.Subject = NameText(Certificate->pCertInfo->Subject);
    Info.Issuer = NameText(Certificate->pCertInfo->Issuer);
    Info.NotBefore = TimeOf(Certificate->pCertInfo->NotBefore);
    Info.NotAfter = TimeOf(Certificate->pCertInfo->NotAfter);
    const TKeyDigest Digest = PublicKeyDigest(Certificate);
    Info.PublicKeySHA256 = Base64(Digest.data(), Digest.size());
    return Info;
}

std::vector<std::vector<unsigned char>> ReadPEMCertificates(const std::string& Path, const std::string& What) {
    std::vector<std::vector<unsigned char>> Certificates;
    for (TPEMBlock& Block : PEMBlocks(ReadFileText(Path, What))) {
        if (Block.Label != "CERTIFICATE" && Block.Label != "TRUSTED CERTIFICATE" && Block.Label != "X509 CERTIFICATE")
            continue;
        if (Block.Der.empty())
            throw ESocketError("Cannot load the " + What + " \"" + Path + "\": a certificate in it is not base64");
        Certificates.push_back(std::move(Block.Der));
    }
    if (Certificates.empty())
        throw ESocketError("Cannot load the " + What + " \"" + Path + "\": it holds no PEM certificate");
    return Certificates;
}

TSchannelTrust::TSchannelTrust(const TTLSSettings& TLS, std::string VerifyName)
    : FPins(TLS), FHook(TLS.OnVerifyFailed), FVerifyName(std::move(VerifyName)) {
    if (!TLS.CAFile.empty()) {
        FCAStore = OpenMemoryStore();
        for (const auto& Der : ReadPEMCertificates(TLS.CAFile, "TLS CA file"))
            if (!CertAddEncodedCertificateToStore(FCAStore.get(), X509_ASN_ENCODING, Der.data(),
                                                  static_cast<DWORD>(Der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr))
                throw ESocketError("Cannot load the TLS CA file \"" + TLS.CAFile +
                                   "\": a certificate in it does not decode: " + SystemErrorText(GetLastError()));
    }
    // The system's trusted roots only without a CA file: a CA file's certificates are then the
    // only roots, as on the OpenSSL path.
    if (TLS.CAFile.empty())
        FSystemRoots.reset(CertOpenStore(
            CERT_STORE_PROV_SYSTEM_W, 0, 0,
            CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT"));
}

void TSchannelTrust::Note(long Error, int Depth) {
    for (const TFailure& Known : FFailures)
        if (Known.Error == Error && Known.Depth == Depth)
            return;
    if (FFailures.size() >= MaxFailures) {
        FOverflowed = true;
        return;
    }
    FFailures.push_back({Error, Depth});
}

bool TSchannelTrust::InTrusted(PCCERT_CONTEXT Certificate) {
    for (HCERTSTORE Store : {FCAStore.get(), FSystemRoots.get()}) {
        if (!Store)
            continue;
        if (PCCERT_CONTEXT Found =
                CertFindCertificateInStore(Store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, Certificate, nullptr)) {
            CertFreeCertificateContext(Found);
            return true;
        }
    }
    return false;
}

// An issuer of Subject in Store by name, not already in the chain: one whose signature on Subject
// verifies first, else the first by name (whose signature then fails to verify, a finding).
PCCERT_CONTEXT TSchannelTrust::FindIssuer(HCERTSTORE Store, PCCERT_CONTEXT Subject,
                                          const std::vector<PCCERT_CONTEXT>& Chain) {
    if (!Store)
        return nullptr;
    PCCERT_CONTEXT ByName = nullptr;
    PCCERT_CONTEXT Found = nullptr;
    for (std::size_t Tried = 0; Tried < 64; ++Tried) {
        Found = CertFindCertificateInStore(Store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME,
                                           &Subject->pCertInfo->Issuer, Found);
        if (!Found)
            break;
        const bool Used =
            std::any_of(Chain.begin(), Chain.end(), [&](PCCERT_CONTEXT In) { return SameCertificate(In, Found); });
        if (Used || !KeyIdentifierFits(Subject, Found))
            continue;
        if (SignedBy(Subject, Found)) {
            if (ByName)
                CertFreeCertificateContext(ByName);
            FHeld.emplace_back(CertDuplicateCertificateContext(Found));
            CertFreeCertificateContext(Found);
            return FHeld.back().get();
        }
        if (!ByName)
            ByName = CertDuplicateCertificateContext(Found);
    }
    if (Found)
        CertFreeCertificateContext(Found);
    if (!ByName)
        return nullptr;
    FHeld.emplace_back(ByName);
    return ByName;
}

// The chain from the server's certificate towards a trusted root, as the OpenSSL path builds it:
// a trusted issuer is preferred to one the server sent; the first failure to go on is noted.
std::vector<PCCERT_CONTEXT> TSchannelTrust::BuildChain(PCCERT_CONTEXT Leaf, HCERTSTORE Sent, bool& Trusted) {
    std::vector<PCCERT_CONTEXT> Chain{Leaf};
    Trusted = false;
    bool FromTrust = false; // the chain has reached a certificate of the trusted stores
    for (;;) {
        PCCERT_CONTEXT Current = Chain.back();
        const int Depth = static_cast<int>(Chain.size()) - 1;
        if (SelfIssued(Current)) {
            if (FromTrust || InTrusted(Current))
                Trusted = true;
            else
                Note(Chain.size() == 1 ? verify::DepthZeroSelfSigned : verify::SelfSignedInChain, Depth);
            return Chain;
        }
        if (Chain.size() >= MaxChain) {
            Note(verify::ChainTooLong, Depth);
            return Chain;
        }
        PCCERT_CONTEXT Issuer = FindIssuer(FCAStore.get(), Current, Chain);
        if (!Issuer)
            Issuer = FindIssuer(FSystemRoots.get(), Current, Chain);
        if (Issuer) {
            Chain.push_back(Issuer);
            FromTrust = true;
            continue;
        }
        // A trusted certificate that is not a root counts only with its own issuer up to a root.
        if (FromTrust) {
            Note(verify::UnableToGetIssuerCert, Depth);
            return Chain;
        }
        Issuer = FindIssuer(Sent, Current, Chain);
        if (!Issuer) {
            Note(verify::UnableToGetIssuerLocally, Depth);
            return Chain;
        }
        Chain.push_back(Issuer);
    }
}

void TSchannelTrust::CheckName(PCCERT_CONTEXT Leaf) {
    const std::vector<unsigned char> Address = AddressBytes(FVerifyName);
    const CERT_INFO* Info = Leaf->pCertInfo;
    const PCERT_EXTENSION Extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, Info->cExtension, Info->rgExtension);
    bool HasDNS = false;
    if (Extension) {
        // The alternative names are read from their DER here, not through the system's decoder:
        // a DNS name must be compared with all its bytes (the decoder hands it over as a string
        // that ends at a NUL), and a name the decoder refuses (bytes past ASCII) must still count
        // as a DNS name, so that it keeps the common name out of the check.
        const unsigned char* At = Extension->Value.pbData;
        const unsigned char* End = At + Extension->Value.cbData;
        TDer Names;
        if (!ReadDer(At, End, Names) || Names.Tag != 0x30 || Names.Next != End) {
            Note(Address.empty() ? verify::HostnameMismatch : verify::IPAddressMismatch, 0);
            return;
        }
        const unsigned char* Stop = Names.Content + Names.Length;
        for (const unsigned char* Entry = Names.Content; Entry < Stop;) {
            TDer Name;
            if (!ReadDer(Entry, Stop, Name)) {
                Note(Address.empty() ? verify::HostnameMismatch : verify::IPAddressMismatch, 0);
                return;
            }
            Entry = Name.Next;
            constexpr unsigned char DNSNameTag = 0x82;   // [2] IA5String
            constexpr unsigned char IPAddressTag = 0x87; // [7] OCTET STRING
            if (!Address.empty() && Name.Tag == IPAddressTag) {
                if (Name.Length == Address.size() && std::memcmp(Name.Content, Address.data(), Address.size()) == 0)
                    return;
            } else if (Address.empty() && Name.Tag == DNSNameTag) {
                HasDNS = true;
                if (NameMatches(std::string_view(reinterpret_cast<const char*>(Name.Content), Name.Length),
                                FVerifyName))
                    return;
            }
        }
    }
    if (!Address.empty()) {
        Note(verify::IPAddressMismatch, 0);
        return;
    }
    // Without DNS names among the alternative names the common name of the subject counts.
    if (!HasDNS) {
        TDecoded<CERT_NAME_INFO> Subject(X509_UNICODE_NAME, Info->Subject.pbData, Info->Subject.cbData);
        for (DWORD R = 0; Subject && R < Subject->cRDN; ++R)
            for (DWORD A = 0; A < Subject->rgRDN[R].cRDNAttr; ++A) {
                const CERT_RDN_ATTR& Attribute = Subject->rgRDN[R].rgRDNAttr[A];
                if (std::string_view(Attribute.pszObjId) != szOID_COMMON_NAME ||
                    Attribute.dwValueType == CERT_RDN_ENCODED_BLOB || Attribute.dwValueType == CERT_RDN_OCTET_STRING)
                    continue;
                const std::string Common = ValueText(Attribute);
                if (NameMatches(Common, FVerifyName))
                    return;
            }
    }
    Note(verify::HostnameMismatch, 0);
}

std::string TSchannelTrust::Verify(PCCERT_CONTEXT Leaf) {
    FFailures.clear();
    FOverflowed = false;
    FHeld.clear();
    const std::string Reason = Decide(Leaf, Leaf->hCertStore);
    FHeld.clear();
    return Reason;
}

std::string TSchannelTrust::Decide(PCCERT_CONTEXT Leaf, HCERTSTORE Sent) {
    // The steps of the OpenSSL verification, in its order, each noting what it finds and going on.
    bool Trusted = false;
    const std::vector<PCCERT_CONTEXT> Chain = BuildChain(Leaf, Sent, Trusted);
    std::size_t BelowCAs = 0; // the CAs below this one that did not issue themselves
    for (std::size_t I = 0; I < Chain.size(); ++I) {
        if (HasUnknownCritical(Chain[I]))
            Note(verify::UnhandledCriticalExtension, static_cast<int>(I));
        if (I > 0 && !MayIssue(Chain[I]))
            Note(verify::InvalidCA, static_cast<int>(I));
        if (!ServesPurpose(Chain[I], I > 0))
            Note(verify::InvalidPurpose, static_cast<int>(I));
        const bool Self = SelfIssued(Chain[I]);
        std::size_t Allowed = 0;
        if (I > 1 && !Self && PathLengthLimit(Chain[I], Allowed) && BelowCAs > Allowed)
            Note(verify::PathLengthExceeded, static_cast<int>(I));
        if (I > 0 && !Self)
            ++BelowCAs;
    }
    CheckName(Leaf);
    // Signatures and dates from the top down. A top that issued itself is not checked against
    // its own key; an incomplete chain's top is the issuer of the next, and a lone certificate
    // whose issuer is unknown cannot be checked at all.
    int Depth = static_cast<int>(Chain.size()) - 1;
    bool Checkable = true;
    if (!SelfIssued(Chain[static_cast<std::size_t>(Depth)])) {
        if (Depth == 0) {
            Note(verify::UnableToVerifyLeafSignature, 0);
            Checkable = false;
        } else if (!Trusted) {
            --Depth;
        }
    }
    for (; Checkable && Depth >= 0; --Depth) {
        const PCCERT_CONTEXT Subject = Chain[static_cast<std::size_t>(Depth)];
        if (static_cast<std::size_t>(Depth) + 1 < Chain.size()) {
            const PCCERT_CONTEXT Issuer = Chain[static_cast<std::size_t>(Depth) + 1];
            if (!UsageAllows(Issuer, CERT_KEY_CERT_SIGN_KEY_USAGE))
                Note(verify::KeyUsageNoCertSign, Depth + 1);
            if (!SignedBy(Subject, Issuer))
                Note(verify::CertSignatureFailure, Depth);
        }
        const LONG Time = CertVerifyTimeValidity(nullptr, Subject->pCertInfo);
        if (Time < 0)
            Note(verify::CertNotYetValid, Depth);
        else if (Time > 0)
            Note(verify::CertHasExpired, Depth);
    }
    // Name constraints are not applied here; a CA that sets them could not count on them, so
    // its chain is refused rather than accepted past them.
    for (std::size_t I = 1; I < Chain.size(); ++I) {
        const CERT_INFO* Info = Chain[I]->pCertInfo;
        if (CertFindExtension(szOID_NAME_CONSTRAINTS, Info->cExtension, Info->rgExtension))
            Note(verify::UnsupportedConstraintType, static_cast<int>(I));
    }

    std::string Failures; // every failure, for a message
    for (const TFailure& Failure : FFailures)
        Failures += (Failures.empty() ? "" : ", ") + VerifyErrorText(Failure.Error);

    if (!FPins.Empty()) {
        std::string Reason = FPins.Mismatch(PublicKeyDigest(Leaf));
        if (!Reason.empty()) {
            if (!FFailures.empty())
                Reason += "; the certificate also failed verification: " + Failures;
            return Reason;
        }
        if (FPins.PinOnly())
            return {}; // the pinned key is the server's identity here: the chain's verdict does not count
    }
    if (FFailures.empty())
        return {};
    if (FOverflowed)
        return "the certificate has more failures than can be shown (over " + std::to_string(MaxFailures) +
               "), the first: " + VerifyErrorText(FFailures.front().Error);
    const auto Expected = [&](long Error) {
        return Error == verify::HostnameMismatch || Error == verify::IPAddressMismatch
                   ? "expected \"" + FVerifyName + "\""
                   : std::string();
    };
    if (!FHook) {
        const TFailure& First = FFailures.front();
        const std::string Said = Expected(First.Error);
        return VerifyErrorText(First.Error) + (Said.empty() ? "" : " (" + Said + ")");
    }

    // Each failure on its own, in the order found: the hook must accept every one.
    TTLSVerifyFailure Failure;
    Failure.ServerName = FVerifyName;
    // The certificates the server sent as the hook is shown them, in the same order on every
    // platform (the order they came in is not kept by the store Schannel gives them in): the
    // server's own first, then each one named as the issuer of the one before it, then the rest
    // by their DER bytes; each once (the store keeps each once).
    std::vector<PCCERT_CONTEXT> Order{Leaf};
    std::vector<std::pair<std::vector<unsigned char>, TCert>> Rest; // held: the enumeration releases
    PCCERT_CONTEXT Other = nullptr;
    while (Sent && Rest.size() < MaxChain && (Other = CertEnumCertificatesInStore(Sent, Other)) != nullptr) {
        if (SameCertificate(Other, Leaf) || std::any_of(Rest.begin(), Rest.end(), [&](const auto& Held) {
                return SameCertificate(Held.second.get(), Other);
            }))
            continue;
        Rest.emplace_back(std::vector<unsigned char>(Other->pbCertEncoded, Other->pbCertEncoded + Other->cbCertEncoded),
                          TCert(CertDuplicateCertificateContext(Other)));
    }
    if (Other)
        CertFreeCertificateContext(Other); // the enumeration ended early
    std::sort(Rest.begin(), Rest.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
    std::vector<bool> Taken(Rest.size(), false);
    while (!SameName(Order.back()->pCertInfo->Subject, Order.back()->pCertInfo->Issuer)) {
        std::size_t Found = Rest.size();
        for (std::size_t I = 0; I < Rest.size() && Found == Rest.size(); ++I)
            if (!Taken[I] && SameName(Rest[I].second->pCertInfo->Subject, Order.back()->pCertInfo->Issuer))
                Found = I;
        if (Found == Rest.size())
            break;
        Taken[Found] = true;
        Order.push_back(Rest[Found].second.get());
    }
    for (std::size_t I = 0; I < Rest.size(); ++I)
        if (!Taken[I])
            Order.push_back(Rest[I].second.get());
    for (PCCERT_CONTEXT Cert : Order)
        Failure.Chain.push_back(CertificateInfo(Cert));
    for (const TFailure& Found : FFailures) {
        Failure.Error = Found.Error;
        Failure.ErrorText = VerifyErrorText(Found.Error);
        Failure.ErrorDepth = Found.Depth;
        const std::string Said = Expected(Found.Error);
        const std::string Prefix = Said.empty() ? "" : Said + "; ";
        bool Accepted = false;
        std::string Reason;
        try {
            Accepted = FHook(Failure);
        } catch (const std::exception& Raised) {
            Reason = Failure.ErrorText + " (" + Prefix + "the verification hook raised: " + Raised.what() + ")";
        } catch (...) {
            Reason = Failure.ErrorText + " (" + Prefix + "the verification hook raised an exception)";
        }
        if (!Accepted)
            return Reason.empty() ? Failure.ErrorText + " (" + Prefix + "refused by the verification hook)" : Reason;
    }
    return {};
}

TClientCredential::TClientCredential(const TTLSSettings& TLS) {
    if (TLS.ClientCertFile.empty() && TLS.ClientKeyFile.empty())
        return;
    if (TLS.ClientCertFile.empty() || TLS.ClientKeyFile.empty())
        throw ESocketError("A TLS client certificate needs both its certificate file and its key file.");
    const auto Chain = ReadPEMCertificates(TLS.ClientCertFile, "TLS client certificate");
    // The certificate sits in a store of its own with the rest of its chain, so that Schannel can
    // send the chain.
    TStore Store = OpenMemoryStore();
    PCCERT_CONTEXT Added = nullptr;
    for (std::size_t I = 0; I < Chain.size(); ++I) {
        PCCERT_CONTEXT* Out = I == 0 ? &Added : nullptr;
        if (!CertAddEncodedCertificateToStore(Store.get(), X509_ASN_ENCODING, Chain[I].data(),
                                              static_cast<DWORD>(Chain[I].size()), CERT_STORE_ADD_USE_EXISTING, Out))
            throw ESocketError("Cannot load the TLS client certificate \"" + TLS.ClientCertFile +
                               "\": " + SystemErrorText(GetLastError()));
    }
    FCert.reset(Added);

    const auto Unreadable = [&](const std::string& Why) {
        return ESocketError("Cannot load the TLS client key \"" + TLS.ClientKeyFile +
                            "\" (an unencrypted PEM key): " + Why);
    };
    std::vector<unsigned char> Pkcs8;
    std::vector<unsigned char> RSAKey; // PKCS #1
    for (TPEMBlock& Block : PEMBlocks(ReadFileText(TLS.ClientKeyFile, "TLS client key"))) {
        if (Block.Der.empty())
            continue;
        if (Block.Label == "PRIVATE KEY")
            Pkcs8 = std::move(Block.Der);
        else if (Block.Label == "RSA PRIVATE KEY")
            RSAKey = std::move(Block.Der);
        else if (Block.Label == "ENCRYPTED PRIVATE KEY")
            throw Unreadable("the key is encrypted");
        else
            continue;
        break;
    }
    if (Pkcs8.empty() && RSAKey.empty())
        throw Unreadable("it holds no PEM private key (PRIVATE KEY or RSA PRIVATE KEY)");
    std::string Algorithm = szOID_RSA_RSA;
    if (!Pkcs8.empty()) {
        std::vector<unsigned char> Inner;
        if (!SplitPkcs8(Pkcs8, Algorithm, Inner))
            throw Unreadable("it is not a PKCS #8 key");
        if (Algorithm == szOID_RSA_RSA)
            RSAKey = std::move(Inner);
    }
    // The key must belong to the certificate: compare the public halves.
    const auto Mismatch = [&] {
        return ESocketError("The TLS client key \"" + TLS.ClientKeyFile + "\" does not match the certificate \"" +
                            TLS.ClientCertFile + "\".");
    };

    if (!RSAKey.empty()) {
        // An RSA key goes into a CryptoAPI key container of its own, named for this credential
        // and deleted with it: the form every Schannel takes a client key in.
        TDecoded<BYTE> Blob(PKCS_RSA_PRIVATE_KEY, RSAKey.data(), static_cast<DWORD>(RSAKey.size()));
        if (!Blob)
            throw Unreadable("the RSA key does not decode: " + SystemErrorText(GetLastError()));
        uint8_t Id[16] = {};
        win32::FillSystemRandom(Id, sizeof Id);
        wchar_t Name[64] = L"linkwell-client-";
        for (std::size_t I = 0; I < sizeof Id; ++I)
            std::swprintf(Name + 16 + 2 * I, 3, L"%02x", Id[I]);
        FContainer.Name = Name;
        HCRYPTPROV Provider = 0;
        if (!CryptAcquireContextW(&Provider, FContainer.Name.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                  CRYPT_NEWKEYSET))
            throw Unreadable("no key container: " + SystemErrorText(GetLastError()));
        FContainer.Provider = Provider;
        HCRYPTKEY Key = 0;
        // Exportable: a Schannel may hand the key on to the library doing the TLS below it.
        if (!CryptImportKey(Provider, Blob.Value, Blob.Size, 0, CRYPT_EXPORTABLE, &Key))
            throw Unreadable("the RSA key cannot be imported: " + SystemErrorText(GetLastError()));
        // The public half of the key must be the certificate's.
        DWORD PublicSize = 0;
        CryptExportPublicKeyInfo(Provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &PublicSize);
        std::vector<unsigned char> Public(PublicSize);
        auto* PublicInfo = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(Public.data());
        const bool Exported = PublicSize > 0 && CryptExportPublicKeyInfo(Provider, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                                                         PublicInfo, &PublicSize);
        CryptDestroyKey(Key);
        if (Exported &&
            !CertComparePublicKeyInfo(X509_ASN_ENCODING, PublicInfo, &FCert->pCertInfo->SubjectPublicKeyInfo))
            throw Mismatch();
        CRYPT_KEY_PROV_INFO Where{};
        Where.pwszContainerName = FContainer.Name.data();
        Where.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
        Where.dwProvType = PROV_RSA_AES;
        Where.dwKeySpec = AT_KEYEXCHANGE;
        if (!CertSetCertificateContextProperty(FCert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &Where))
            throw Unreadable("it cannot be tied to the certificate: " + SystemErrorText(GetLastError()));
        return;
    }

    // Another kind of key (EC) through CNG, kept in memory only.
    NCRYPT_PROV_HANDLE Storage = 0;
    if (NCryptOpenStorageProvider(&Storage, MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS)
        throw Unreadable("the system's key storage cannot be opened");
    NCRYPT_KEY_HANDLE Key = 0;
    const SECURITY_STATUS Imported = NCryptImportKey(Storage, 0, NCRYPT_PKCS8_PRIVATE_KEY_BLOB, nullptr, &Key,
                                                     Pkcs8.data(), static_cast<DWORD>(Pkcs8.size()), 0);
    NCryptFreeObject(Storage);
    if (Imported != ERROR_SUCCESS)
        throw Unreadable("a key of type " + Algorithm +
                         " cannot be imported: " + SystemErrorText(static_cast<DWORD>(Imported)));
    FNCryptKey.Handle = Key;
    // The public half of the key must be the certificate's.
    DWORD PublicSize = 0;
    CryptExportPublicKeyInfo(Key, CERT_NCRYPT_KEY_SPEC, X509_ASN_ENCODING, nullptr, &PublicSize);
    std::vector<unsigned char> Public(PublicSize);
    auto* PublicInfo = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(Public.data());
    if (PublicSize > 0 &&
        CryptExportPublicKeyInfo(Key, CERT_NCRYPT_KEY_SPEC, X509_ASN_ENCODING, PublicInfo, &PublicSize)) {
        // The key itself (for EC, the point), whatever form the algorithm's parameters take.
        const CRYPT_BIT_BLOB& Mine = PublicInfo->PublicKey;
        const CRYPT_BIT_BLOB& Theirs = FCert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
        if (Mine.cbData != Theirs.cbData || std::memcmp(Mine.pbData, Theirs.pbData, Mine.cbData) != 0)
            throw Mismatch();
    }
    if (!CertSetCertificateContextProperty(FCert.get(), CERT_NCRYPT_KEY_HANDLE_PROP_ID, 0, &Key))
        throw Unreadable("it cannot be tied to the certificate: " + SystemErrorText(GetLastError()));
}

TClientCredential::TContainer::~TContainer() {
    if (!Provider)
        return;
    CryptReleaseContext(static_cast<HCRYPTPROV>(Provider), 0);
    HCRYPTPROV Deleted = 0;
    CryptAcquireContextW(&Deleted, Name.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
}

TClientCredential::TNCryptKey::~TNCryptKey() {
    if (Handle)
        NCryptFreeObject(static_cast<NCRYPT_KEY_HANDLE>(Handle));
}

} // namespace linkwell::detail
