/*
 * Makes certificates and keys with OpenSSL on first use and hands them to tests as paths of PEM
 * files in one temporary folder. TestCerts() creates the folder and the base set; ChainCerts()
 * makes sure that set exists, reads the CA and a few others back from their files and adds further
 * certificates beside them. Both sets build each certificate with MakeCert and store it with
 * WriteFile or WriteChain. Each set is generated once and shared by all callers, and the folder is
 * removed when the process ends. PublicKeyPin works on any certificate file and needs neither set.
 */
#include "support/TestCerts.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace linkwell::test {
namespace {

// Frees through OpenSSL's reference count, so a key held by two TKey objects lives until the
// second one goes. Generate relies on this for ServerKey.
struct TKeyDeleter {
    void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
struct TCertDeleter {
    void operator()(X509* Cert) const { X509_free(Cert); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyDeleter>;
using TCert = std::unique_ptr<X509, TCertDeleter>;

// Reports the earliest error in this thread's OpenSSL queue and removes it from there. If OpenSSL
// queued nothing, the text shows error code 0.
[[noreturn]] void Fail(const std::string& What) {
    char Buffer[256] = {};
    ERR_error_string_n(ERR_get_error(), Buffer, sizeof Buffer);
    throw std::runtime_error("Test certificates: " + What + " failed: " + Buffer);
}

// Makes a new key at each call. The search for a short signature in GenerateChains depends on the
// curve: with P-256 both integers of a signature take up to 32 bytes.
TKey MakeKey() {
    TKey Key(EVP_EC_gen("P-256"));
    if (!Key)
        Fail("EVP_EC_gen");
    return Key;
}

// Value is OpenSSL's configuration text. Forms such as "hash" and "keyid:always" are worked out
// from the certificates that Context names, so Context must be set up first.
void AddExtension(X509* Cert, X509V3_CTX* Context, int Nid, const char* Value) {
    X509_EXTENSION* Extension = X509V3_EXT_conf_nid(nullptr, Context, Nid, Value);
    if (!Extension)
        Fail(std::string("extension ") + Value);
    // The certificate stores its own copy, so the extension is still ours to free.
    X509_add_ext(Cert, Extension, -1);
    X509_EXTENSION_free(Extension);
}

// Requests are filled in by position, as in {"localhost", LocalNames, -Day, 30 * Day, false}. A
// new field therefore belongs at the end, with a default; anywhere else it would shift the values
// of the existing requests.
struct TCertRequest {
    const char* CommonName;
    const char* AltNames;  // subjectAltName text, or null (CA)
    long NotBeforeSeconds; // relative to now
    // Also relative to now: a negative value makes a certificate that has already expired.
    long NotAfterSeconds;
    // Chooses the set of usages: a CA may sign certificates and revocation lists, a leaf gets
    // digitalSignature and one extended usage. ForClient counts only for a leaf, Constraints only
    // for a CA.
    bool IsCA;
    bool ForClient = false;                       // extended key usage clientAuth instead of serverAuth
    const char* Constraints = "critical,CA:TRUE"; // a CA's basic constraints
    // DNS names written byte for byte as the subjectAltName instead of AltNames, so that a name
    // can hold what the text form cannot (a NUL, bytes past ASCII).
    const std::vector<std::string>* RawDNSNames = nullptr;
    // Further extensions, each by its name or dotted identifier and its value as the
    // configuration text writes them ("critical,DER:05:00").
    std::vector<std::pair<const char*, const char*>> Extra = {};
};

// Issuer/IssuerKey null: self-signed with Key.
TCert MakeCert(const TCertRequest& Request, EVP_PKEY* Key, X509* Issuer, EVP_PKEY* IssuerKey) {
    // Gives every certificate of the process its own serial number, so two from the same issuer
    // can be told apart. The counter needs no lock because GenerateChains starts only after
    // Generate has finished, and neither runs twice at the same time.
    static long Serial = 1;
    TCert Cert(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(Cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(Cert.get()), Serial++);
    X509_gmtime_adj(X509_getm_notBefore(Cert.get()), Request.NotBeforeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(Cert.get()), Request.NotAfterSeconds);
    X509_set_pubkey(Cert.get(), Key);
    X509_NAME* Name = X509_get_subject_name(Cert.get());
    X509_NAME_add_entry_by_txt(Name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Linkwell tests"), -1,
                               -1, 0);
    // Read as UTF-8 because a common name may hold bytes past ASCII, as the one of OddNameCert
    // does. The first -1 lets OpenSSL measure the string.
    X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(Request.CommonName),
                               -1, -1, 0);
    // Without an issuer the certificate names itself, so its subject has to be complete before it
    // is copied as the issuer name.
    X509* IssuerCert = Issuer ? Issuer : Cert.get();
    X509_set_issuer_name(Cert.get(), X509_get_subject_name(IssuerCert));

    X509V3_CTX Context;
    // No configuration database is attached, so each extension value must be complete in itself
    // and cannot refer to a section.
    X509V3_set_ctx_nodb(&Context);
    X509V3_set_ctx(&Context, IssuerCert, Cert.get(), nullptr, nullptr, 0);
    if (Request.IsCA) {
        AddExtension(Cert.get(), &Context, NID_basic_constraints, Request.Constraints);
        AddExtension(Cert.get(), &Context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(Cert.get(), &Context, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(Cert.get(), &Context, NID_key_usage, "critical,digitalSignature");
        AddExtension(Cert.get(), &Context, NID_ext_key_usage, Request.ForClient ? "clientAuth" : "serverAuth");
    }
    // Hashes the certificate's own public key, so it has to come after X509_set_pubkey.
    AddExtension(Cert.get(), &Context, NID_subject_key_identifier, "hash");
    // Copies the issuer's subject key identifier, and "always" makes a missing one an error.
    // Issuers made by this function have one, thanks to the step above. A self-signed certificate
    // goes without.
    if (Issuer)
        AddExtension(Cert.get(), &Context, NID_authority_key_identifier, "keyid:always");
    if (Request.AltNames)
        AddExtension(Cert.get(), &Context, NID_subject_alt_name, Request.AltNames);
    // X509V3_EXT_nconf looks the extension up by name or dotted identifier, where AddExtension
    // needs a number known to OpenSSL.
    for (const auto& [Which, Value] : Request.Extra) {
        X509_EXTENSION* Extension = X509V3_EXT_nconf(nullptr, &Context, Which, Value);
        if (!Extension)
            Fail(std::string("extension ") + Which);
        X509_add_ext(Cert.get(), Extension, -1);
        X509_EXTENSION_free(Extension);
    }
    // Ownership moves inwards: Entry takes over Text, Names takes over Entry, and the single
    // GENERAL_NAMES_free below releases them all.
    if (Request.RawDNSNames) {
        GENERAL_NAMES* Names = sk_GENERAL_NAME_new_null();
        for (const std::string& Raw : *Request.RawDNSNames) {
            ASN1_IA5STRING* Text = ASN1_IA5STRING_new();
            GENERAL_NAME* Entry = GENERAL_NAME_new();
            // The length is passed explicitly, so a NUL inside the name is stored like any other
            // byte instead of ending it.
            if (!Names || !Text || !Entry || ASN1_STRING_set(Text, Raw.data(), static_cast<int>(Raw.size())) != 1)
                Fail("a raw DNS name");
            GENERAL_NAME_set0_value(Entry, GEN_DNS, Text);
            sk_GENERAL_NAME_push(Names, Entry);
        }
        // Adds an encoded copy, so Names is still freed here. X509V3_ADD_DEFAULT refuses an
        // extension that is already present, so a request with both AltNames and RawDNSNames ends
        // in Fail.
        const int Added = X509_add1_ext_i2d(Cert.get(), NID_subject_alt_name, Names, 0, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(Names);
        if (Added != 1)
            Fail("the raw subjectAltName");
    }
    // Signing comes last because the signature covers everything set above. Nothing checks that
    // IssuerKey belongs to Issuer, and ForgedCert depends on that.
    if (X509_sign(Cert.get(), IssuerKey ? IssuerKey : Key, EVP_sha256()) <= 0)
        Fail("X509_sign");
    return Cert;
}

// Writes the certificate, or the key when Cert is null; callers pass exactly one of the two. The
// key is written without a passphrase, so ReadKey can load it without asking for one.
void WriteFile(const std::string& Path, X509* Cert, EVP_PKEY* Key) {
    FILE* File = std::fopen(Path.c_str(), "w");
    if (!File)
        throw std::runtime_error("Test certificates: cannot create \"" + Path + "\"");
    const bool Ok = Cert ? PEM_write_X509(File, Cert) == 1
                         : PEM_write_PrivateKey(File, Key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(File);
    if (!Ok)
        Fail("writing " + Path);
    if (!Cert)
        std::filesystem::permissions(Path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Owns the folder; removes it when the process ends.
struct TCertFolder {
    TTestCerts Certs;
    ~TCertFolder() {
        // Dir is still empty if no folder was ever made, and then there is nothing to remove. The
        // error_code keeps a failed removal from throwing while the process ends.
        if (!Certs.Dir.empty()) {
            std::error_code Ignored;
            std::filesystem::remove_all(Certs.Dir, Ignored);
        }
    }
};

// 86400 seconds. The longest span used, 60 * Day, is 5184000 and fits a 32-bit long.
constexpr long Day = 24 * 60 * 60;
// "IP:::1" is the prefix "IP:" followed by the address ::1.
constexpr const char* LocalNames = "IP:127.0.0.1,IP:::1,DNS:localhost";
constexpr const char* OtherName = "DNS:other.example";

// Makes the base set. The CA comes first because it signs most of the leaves; a second, unrelated
// CA follows for certificates whose issuer a client trusting only the first does not know.
void Generate(TCertFolder& Folder) {
    TTestCerts& Certs = Folder.Certs;
    std::string Template = (std::filesystem::temp_directory_path() / "linkwell-certs-XXXXXX").string();
    std::vector<char> Path(Template.begin(), Template.end());
    Path.push_back('\0');
    // Fills in the X's in place, hence the writable, NUL-terminated copy of the template.
    if (!mkdtemp(Path.data()))
        throw std::runtime_error("Test certificates: mkdtemp failed for \"" + Template + "\"");
    // In() reads Dir at each call, so it must be set before the first file name is built.
    Certs.Dir = Path.data();
    auto In = [&](const char* Name) { return Certs.Dir + "/" + Name; };

    TKey CAKey = MakeKey();
    TCert CA = MakeCert({"Linkwell Test CA", nullptr, -Day, 30 * Day, true}, CAKey.get(), nullptr, nullptr);
    Certs.CAFile = In("ca.pem");
    WriteFile(Certs.CAFile, CA.get(), nullptr);

    // One row of the table below: what to make, who signs it and which members of Certs receive
    // the paths. Stem gives the file names, so "server" becomes server.pem and server.key.
    struct TLeaf {
        TCertRequest Request;
        bool SignedByCA;
        std::string* CertPath;
        std::string* KeyPath;
        const char* Stem;
    };
    // The first row is the good server certificate. The next three each differ from it in one
    // respect: the name, the signer, or the dates (from 30 days ago to one day ago). The client
    // row has no alternative names and the clientAuth usage. The last two combine a wrong name
    // with a second fault, self-signed or expired.
    const TLeaf Leaves[] = {
        {{"localhost", LocalNames, -Day, 30 * Day, false}, true, &Certs.ServerCert, &Certs.ServerKey, "server"},
        {{"wrong-host.invalid", "DNS:wrong-host.invalid", -Day, 30 * Day, false},
         true,
         &Certs.WrongHostCert,
         &Certs.WrongHostKey,
         "wronghost"},
        {{"localhost", LocalNames, -Day, 30 * Day, false},
         false,
         &Certs.SelfSignedCert,
         &Certs.SelfSignedKey,
         "selfsigned"},
        {{"localhost", LocalNames, -30 * Day, -Day, false}, true, &Certs.ExpiredCert, &Certs.ExpiredKey, "expired"},
        {{"Test client", nullptr, -Day, 30 * Day, false, true}, true, &Certs.ClientCert, &Certs.ClientKey, "client"},
        {{"other.example", OtherName, -Day, 30 * Day, false},
         false,
         &Certs.SelfSignedOtherNameCert,
         &Certs.SelfSignedOtherNameKey,
         "selfsigned-other"},
        {{"other.example", OtherName, -30 * Day, -Day, false},
         true,
         &Certs.ExpiredOtherNameCert,
         &Certs.ExpiredOtherNameKey,
         "expired-other"},
    };
    // Outlives the loop because the renewed certificate further down is made for the same key.
    TKey ServerKey;
    for (const TLeaf& Leaf : Leaves) {
        TKey Key = MakeKey();
        if (Leaf.CertPath == &Certs.ServerCert) {
            // Key and ServerKey will both free this object, so it needs a second reference;
            // without it the key would be freed at the end of this turn and again later.
            EVP_PKEY_up_ref(Key.get());
            ServerKey.reset(Key.get());
        }
        TCert Cert = Leaf.SignedByCA ? MakeCert(Leaf.Request, Key.get(), CA.get(), CAKey.get())
                                     : MakeCert(Leaf.Request, Key.get(), nullptr, nullptr);
        *Leaf.CertPath = In((std::string(Leaf.Stem) + ".pem").c_str());
        *Leaf.KeyPath = In((std::string(Leaf.Stem) + ".key").c_str());
        WriteFile(*Leaf.CertPath, Cert.get(), nullptr);
        WriteFile(*Leaf.KeyPath, nullptr, Key.get());
    }

    // Same names, key and issuer as ServerCert, but another serial number and other dates (from 12
    // hours ago to 60 days ahead). The two files differ while PublicKeyPin gives the same text for
    // both.
    TCert Renewed =
        MakeCert({"localhost", LocalNames, -Day / 2, 60 * Day, false}, ServerKey.get(), CA.get(), CAKey.get());
    Certs.RenewedServerCert = In("server-renewed.pem");
    WriteFile(Certs.RenewedServerCert, Renewed.get(), nullptr);

    // The CA's key, for the chains of ChainCerts() (read back from the file: no OpenSSL object
    // outlives the generation, since OpenSSL may be gone when statics are destroyed).
    WriteFile(In("ca.key"), nullptr, CAKey.get());

    TKey OtherCAKey = MakeKey();
    TCert OtherCA = MakeCert({"Linkwell Other CA", nullptr, -Day, 30 * Day, true}, OtherCAKey.get(), nullptr, nullptr);
    Certs.OtherCAFile = In("other-ca.pem");
    WriteFile(Certs.OtherCAFile, OtherCA.get(), nullptr);
    TKey OtherClientKey = MakeKey();
    // Has the same common name and usage as ClientCert, so a server has to tell them apart by
    // issuer or key, not by name.
    TCert OtherClient = MakeCert({"Test client", nullptr, -Day, 30 * Day, false, true}, OtherClientKey.get(),
                                 OtherCA.get(), OtherCAKey.get());
    Certs.OtherClientCert = In("otherclient.pem");
    Certs.OtherClientKey = In("otherclient.key");
    WriteFile(Certs.OtherClientCert, OtherClient.get(), nullptr);
    WriteFile(Certs.OtherClientKey, nullptr, OtherClientKey.get());

    TKey UnknownCAServerKey = MakeKey();
    // Pairs the wrong name with an issuer outside the first CA, next to the self-signed and
    // expired variants in the table.
    TCert UnknownCAServer = MakeCert({"other.example", OtherName, -Day, 30 * Day, false}, UnknownCAServerKey.get(),
                                     OtherCA.get(), OtherCAKey.get());
    Certs.UnknownCAOtherNameCert = In("unknownca-other.pem");
    Certs.UnknownCAOtherNameKey = In("unknownca-other.key");
    WriteFile(Certs.UnknownCAOtherNameCert, UnknownCAServer.get(), nullptr);
    WriteFile(Certs.UnknownCAOtherNameKey, nullptr, UnknownCAServerKey.get());
}

// Reads only the first certificate of the file, which for a chain file is the leaf.
TCert ReadCert(const std::string& Path) {
    FILE* File = std::fopen(Path.c_str(), "r");
    if (!File)
        throw std::runtime_error("Test certificates: cannot open \"" + Path + "\"");
    TCert Cert(PEM_read_X509(File, nullptr, nullptr, nullptr));
    std::fclose(File);
    if (!Cert)
        Fail("reading " + Path);
    return Cert;
}

TKey ReadKey(const std::string& Path) {
    FILE* File = std::fopen(Path.c_str(), "r");
    if (!File)
        throw std::runtime_error("Test certificates: cannot open \"" + Path + "\"");
    TKey Key(PEM_read_PrivateKey(File, nullptr, nullptr, nullptr));
    std::fclose(File);
    if (!Key)
        Fail("reading " + Path);
    return Key;
}

// The PEM of each certificate in Path, one after the other.
void WriteChain(const std::string& Path, std::initializer_list<X509*> Certs) {
    FILE* File = std::fopen(Path.c_str(), "w");
    if (!File)
        throw std::runtime_error("Test certificates: cannot create \"" + Path + "\"");
    bool Ok = true;
    // Keeps the given order. Callers put the leaf first, as a TLS server has to send it. After a
    // failed write the remaining certificates are skipped.
    for (X509* Cert : Certs)
        Ok = Ok && PEM_write_X509(File, Cert) == 1;
    std::fclose(File);
    if (!Ok)
        Fail("writing " + Path);
}

// Used for the RSA client certificate alone; the other keys come from MakeKey.
TKey MakeRSAKey() {
    TKey Key(EVP_RSA_gen(2048));
    if (!Key)
        Fail("EVP_RSA_gen");
    return Key;
}

// Needs the files Generate left behind: the two CA certificates, ca.key and the server pair. The
// new files go into the same folder and are removed along with it.
void GenerateChains(const TTestCerts& Base, TChainCerts& Certs) {
    auto In = [&](const char* Name) { return Base.Dir + "/" + Name; };
    // The two owners must live to the end of the function, since CA and CAKey are plain pointers
    // into them.
    const TCert CAOwned = ReadCert(Base.CAFile);
    const TKey CAKeyOwned = ReadKey(In("ca.key"));
    X509* CA = CAOwned.get();
    EVP_PKEY* CAKey = CAKeyOwned.get();
    TKey IntermediateKey = MakeKey();
    TCert Intermediate =
        MakeCert({"Linkwell Test Intermediate", nullptr, -Day, 30 * Day, true}, IntermediateKey.get(), CA, CAKey);
    Certs.IntermediateCert = In("intermediate.pem");
    WriteFile(Certs.IntermediateCert, Intermediate.get(), nullptr);
    TKey ChainKey = MakeKey();
    TCert ChainLeaf = MakeCert({"localhost", LocalNames, -Day, 30 * Day, false}, ChainKey.get(), Intermediate.get(),
                               IntermediateKey.get());
    Certs.ChainFile = In("chain.pem");
    Certs.ChainKey = In("chain.key");
    // The root is left out: a client that trusts CAFile can complete the path from leaf to
    // intermediate to root by itself.
    WriteChain(Certs.ChainFile, {ChainLeaf.get(), Intermediate.get()});
    WriteFile(Certs.ChainKey, nullptr, ChainKey.get());
    const TCert Stray = ReadCert(Base.OtherCAFile);
    Certs.StrayChainFile = In("stray-chain.pem");
    // An unrelated CA sits between the leaf and its issuer, and the intermediate appears twice, so
    // a reader cannot take each certificate to be signed by the next one.
    WriteChain(Certs.StrayChainFile, {ChainLeaf.get(), Stray.get(), Intermediate.get(), Intermediate.get()});
    Certs.StrayChainShownFile = In("stray-chain-shown.pem");
    // The same three certificates once each, the real path first and the stray one last.
    WriteChain(Certs.StrayChainShownFile, {ChainLeaf.get(), Intermediate.get(), Stray.get()});

    TCert Server = ReadCert(Base.ServerCert);
    TKey ServerKey = ReadKey(Base.ServerKey);
    TKey NonCAKey = MakeKey();
    // The issuer is the ordinary server certificate, marked CA:FALSE and without the right to sign
    // certificates. The signature itself is correct, so only a check of the issuer's CA status
    // refuses this chain.
    TCert NonCALeaf =
        MakeCert({"localhost", LocalNames, -Day, 30 * Day, false}, NonCAKey.get(), Server.get(), ServerKey.get());
    Certs.NonCAIssuedFile = In("nonca-issued.pem");
    Certs.NonCAIssuedKey = In("nonca-issued.key");
    WriteChain(Certs.NonCAIssuedFile, {NonCALeaf.get(), Server.get()});
    WriteFile(Certs.NonCAIssuedKey, nullptr, NonCAKey.get());

    // Root -> intermediate allowing no CA below it -> a CA below it anyway -> server.
    TKey NoSubKey = MakeKey();
    // pathlen:0 lets this CA issue server certificates but no further CA, and Sub is one CA too
    // many. The false is ForClient's default, written out only to reach Constraints.
    TCert NoSub = MakeCert(
        {"Linkwell Test No-Sub-CA Intermediate", nullptr, -Day, 30 * Day, true, false, "critical,CA:TRUE,pathlen:0"},
        NoSubKey.get(), CA, CAKey);
    TKey SubKey = MakeKey();
    TCert Sub =
        MakeCert({"Linkwell Test Sub-CA", nullptr, -Day, 30 * Day, true}, SubKey.get(), NoSub.get(), NoSubKey.get());
    TKey TooDeepKey = MakeKey();
    TCert TooDeep =
        MakeCert({"localhost", LocalNames, -Day, 30 * Day, false}, TooDeepKey.get(), Sub.get(), SubKey.get());
    Certs.TooDeepFile = In("too-deep.pem");
    Certs.TooDeepKey = In("too-deep.key");
    WriteChain(Certs.TooDeepFile, {TooDeep.get(), Sub.get(), NoSub.get()});
    WriteFile(Certs.TooDeepKey, nullptr, TooDeepKey.get());

    TKey NotYetValidKey = MakeKey();
    // The validity starts one day from now, so everything but the start date is in order.
    TCert NotYetValid = MakeCert({"localhost", LocalNames, Day, 30 * Day, false}, NotYetValidKey.get(), CA, CAKey);
    Certs.NotYetValidCert = In("notyetvalid.pem");
    Certs.NotYetValidKey = In("notyetvalid.key");
    WriteFile(Certs.NotYetValidCert, NotYetValid.get(), nullptr);
    WriteFile(Certs.NotYetValidKey, nullptr, NotYetValidKey.get());

    TKey ExpiredCAKey = MakeKey();
    TCert ExpiredCA =
        MakeCert({"Linkwell Expired CA", nullptr, -30 * Day, -Day, true}, ExpiredCAKey.get(), nullptr, nullptr);
    Certs.ExpiredCAFile = In("expired-ca.pem");
    WriteFile(Certs.ExpiredCAFile, ExpiredCA.get(), nullptr);
    TKey UnderExpiredKey = MakeKey();
    // The leaf's own dates are valid; only those of its issuer, which ended a day ago, are not.
    TCert UnderExpired = MakeCert({"localhost", LocalNames, -Day, 30 * Day, false}, UnderExpiredKey.get(),
                                  ExpiredCA.get(), ExpiredCAKey.get());
    Certs.UnderExpiredCACert = In("under-expired-ca.pem");
    Certs.UnderExpiredCAKey = In("under-expired-ca.key");
    WriteFile(Certs.UnderExpiredCACert, UnderExpired.get(), nullptr);
    WriteFile(Certs.UnderExpiredCAKey, nullptr, UnderExpiredKey.get());

    TKey OddNameKey = MakeKey();
    // The name collects characters that need care in a printed distinguished name: a leading #,
    // comma, quotes, plus, angle brackets, semicolon, a two-byte UTF-8 letter and a trailing
    // space. The alternative names are the usual ones, so host checks still pass.
    TCert OddName = MakeCert({"#odd, \"quoted\" + <x>; caf\xC3\xA9 ", LocalNames, -Day, 30 * Day, false},
                             OddNameKey.get(), CA, CAKey);
    Certs.OddNameCert = In("oddname.pem");
    Certs.OddNameKey = In("oddname.key");
    WriteFile(Certs.OddNameCert, OddName.get(), nullptr);
    WriteFile(Certs.OddNameKey, nullptr, OddNameKey.get());

    TKey WildcardKey = MakeKey();
    TCert Wildcard = MakeCert({"*.wild.example", "DNS:*.wild.example,IP:127.0.0.1", -Day, 30 * Day, false},
                              WildcardKey.get(), CA, CAKey);
    Certs.WildcardCert = In("wildcard.pem");
    Certs.WildcardKey = In("wildcard.key");
    WriteFile(Certs.WildcardCert, Wildcard.get(), nullptr);
    WriteFile(Certs.WildcardKey, nullptr, WildcardKey.get());

    // Names that only a byte-exact, character-checked comparison refuses.
    const std::vector<std::string> EdgeNames = {
        std::string("exact.example\0.evil.example", 27), "trailing.example.", "*.wi_ld.example"};
    // The length 27 of the first name is 13 for "exact.example", 1 for the NUL and 13 for
    // ".evil.example". Without it the string would stop at the NUL and become a plain
    // exact.example.
    TKey EdgeNamesKey = MakeKey();
    TCertRequest EdgeRequest{"localhost", nullptr, -Day, 30 * Day, false};
    // Only the address is kept, so EdgeNames must outlive the MakeCert call. AltNames stays null
    // because the two cannot be combined.
    EdgeRequest.RawDNSNames = &EdgeNames;
    TCert EdgeNamesCert = MakeCert(EdgeRequest, EdgeNamesKey.get(), CA, CAKey);
    Certs.EdgeNamesCert = In("edge-names.pem");
    Certs.EdgeNamesKey = In("edge-names.key");
    WriteFile(Certs.EdgeNamesCert, EdgeNamesCert.get(), nullptr);
    WriteFile(Certs.EdgeNamesKey, nullptr, EdgeNamesKey.get());
    // The accented letter goes in as its two UTF-8 bytes, although the IA5String type that holds
    // DNS names is meant for ASCII.
    const std::vector<std::string> NonASCIINames = {"caf\xC3\xA9.example"};
    TKey NonASCIIKey = MakeKey();
    TCertRequest NonASCIIRequest{"localhost", nullptr, -Day, 30 * Day, false};
    NonASCIIRequest.RawDNSNames = &NonASCIINames;
    TCert NonASCII = MakeCert(NonASCIIRequest, NonASCIIKey.get(), CA, CAKey);
    Certs.NonASCIINameCert = In("non-ascii-name.pem");
    Certs.NonASCIINameKey = In("non-ascii-name.key");
    WriteFile(Certs.NonASCIINameCert, NonASCII.get(), nullptr);
    WriteFile(Certs.NonASCIINameKey, nullptr, NonASCIIKey.get());

    // A certificate with a critical extension no verifier knows; one kept from TLS servers by its
    // Netscape certificate type; a CA whose name constraints permit only allowed.example, and a
    // certificate for localhost below it.
    TKey CriticalKey = MakeKey();
    TCertRequest CriticalRequest{"localhost", LocalNames, -Day, 30 * Day, false};
    CriticalRequest.Extra = {{"1.3.6.1.4.1.55555.1", "critical,DER:05:00"}};
    TCert Critical = MakeCert(CriticalRequest, CriticalKey.get(), CA, CAKey);
    Certs.UnknownCriticalCert = In("unknown-critical.pem");
    Certs.UnknownCriticalKey = In("unknown-critical.key");
    WriteFile(Certs.UnknownCriticalCert, Critical.get(), nullptr);
    WriteFile(Certs.UnknownCriticalKey, nullptr, CriticalKey.get());
    TKey ClientTypeKey = MakeKey();
    TCertRequest ClientTypeRequest{"localhost", LocalNames, -Day, 30 * Day, false};
    // The extended key usage is still serverAuth, so the Netscape type is the only thing that
    // speaks against a server.
    ClientTypeRequest.Extra = {{"nsCertType", "client"}};
    TCert ClientType = MakeCert(ClientTypeRequest, ClientTypeKey.get(), CA, CAKey);
    Certs.ClientTypeCert = In("client-type.pem");
    Certs.ClientTypeKey = In("client-type.key");
    WriteFile(Certs.ClientTypeCert, ClientType.get(), nullptr);
    WriteFile(Certs.ClientTypeKey, nullptr, ClientTypeKey.get());
    TKey ConstrainedKey = MakeKey();
    TCertRequest ConstrainedRequest{"Linkwell Test Constrained CA", nullptr, -Day, 30 * Day, true};
    ConstrainedRequest.Extra = {{"nameConstraints", "critical,permitted;DNS:allowed.example"}};
    TCert Constrained = MakeCert(ConstrainedRequest, ConstrainedKey.get(), CA, CAKey);
    TKey OutsideKey = MakeKey();
    // Uses just the DNS name, which lies outside allowed.example. The constraint is on DNS names,
    // so address entries would not be judged by it.
    TCert Outside = MakeCert({"localhost", "DNS:localhost", -Day, 30 * Day, false}, OutsideKey.get(),
                             Constrained.get(), ConstrainedKey.get());
    Certs.OutsideConstraintsFile = In("outside-constraints.pem");
    Certs.OutsideConstraintsKey = In("outside-constraints.key");
    // The constrained CA has to travel with the leaf, since a client that trusts only the root
    // would not have it.
    WriteChain(Certs.OutsideConstraintsFile, {Outside.get(), Constrained.get()});
    WriteFile(Certs.OutsideConstraintsKey, nullptr, OutsideKey.get());

    // Signed by the CA for 127.0.0.1, ::1 and localhost, re-signed until one of the signature's two
    // integers is shorter than the curve (about one signature in a hundred is).
    TKey ShortKey = MakeKey();
    TCert Short = MakeCert({"localhost", LocalNames, -Day, 30 * Day, false}, ShortKey.get(), CA, CAKey);
    for (int Tries = 0;; ++Tries) {
        const ASN1_BIT_STRING* Signature = nullptr;
        X509_get0_signature(&Signature, nullptr, Short.get());
        // Points into Short, so it is fetched anew each turn after X509_sign has replaced the
        // signature. d2i_ECDSA_SIG moves the pointer it is given, hence the separate variable.
        const unsigned char* At = Signature->data;
        ECDSA_SIG* Pair = d2i_ECDSA_SIG(nullptr, &At, Signature->length);
        if (!Pair)
            Fail("reading a signature");
        // BN_num_bytes leaves out leading zero bytes, so an integer below 2^248 counts 31 or
        // fewer. That happens about once in 256 for each of the two, or nearly 0.8 percent per
        // signature.
        const bool IsShort = BN_num_bytes(ECDSA_SIG_get0_r(Pair)) < 32 || BN_num_bytes(ECDSA_SIG_get0_s(Pair)) < 32;
        ECDSA_SIG_free(Pair);
        if (IsShort)
            break;
        // ECDSA takes a fresh random value for each signature, so signing the same contents again
        // gives different integers. The limit turns an endless search into an error.
        if (Tries == 100000 || X509_sign(Short.get(), CAKey, EVP_sha256()) <= 0)
            Fail("a short signature");
    }
    // Names the CA as its issuer (and the CA's key identifier) but is signed by another key.
    TKey ForgedKey = MakeKey();
    // CA supplies the issuer name and key identifier while the leaf's own key signs. A verifier
    // therefore finds the CA as issuer and fails only when it checks the signature.
    TCert Forged = MakeCert({"localhost", LocalNames, -Day, 30 * Day, false}, ForgedKey.get(), CA, ForgedKey.get());
    Certs.ForgedCert = In("forged.pem");
    Certs.ForgedKey = In("forged.key");
    WriteFile(Certs.ForgedCert, Forged.get(), nullptr);
    WriteFile(Certs.ForgedKey, nullptr, ForgedKey.get());
    Certs.ShortSignatureCert = In("short-signature.pem");
    Certs.ShortSignatureKey = In("short-signature.key");
    WriteFile(Certs.ShortSignatureCert, Short.get(), nullptr);
    WriteFile(Certs.ShortSignatureKey, nullptr, ShortKey.get());

    TKey RSAKey = MakeRSAKey();
    // Only the client's own key is RSA; the certificate is still signed with the CA's P-256 key.
    TCert RSAClient = MakeCert({"Test RSA client", nullptr, -Day, 30 * Day, false, true}, RSAKey.get(), CA, CAKey);
    Certs.RSAClientCert = In("rsaclient.pem");
    Certs.RSAClientKey = In("rsaclient.key");
    WriteFile(Certs.RSAClientCert, RSAClient.get(), nullptr);
    WriteFile(Certs.RSAClientKey, nullptr, RSAKey.get());
}

} // namespace

// Returns "sha256/" and the base64 of the SHA-256 of the encoded public key. The hash covers the
// key with its algorithm and nothing else, so a certificate renewed for the same key keeps its
// pin.
std::string PublicKeyPin(const std::string& CertFile) {
    FILE* File = std::fopen(CertFile.c_str(), "r");
    if (!File)
        throw std::runtime_error("Test certificates: cannot open \"" + CertFile + "\"");
    TCert Cert(PEM_read_X509(File, nullptr, nullptr, nullptr));
    std::fclose(File);
    if (!Cert)
        Fail("reading " + CertFile);
    unsigned char* Der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself; it has to be released with
    // OPENSSL_free.
    const int Length = i2d_PUBKEY(X509_get0_pubkey(Cert.get()), &Der);
    if (Length <= 0)
        Fail("i2d_PUBKEY");
    unsigned char Digest[32];
    unsigned int DigestLength = 0;
    const bool Ok =
        EVP_Digest(Der, static_cast<std::size_t>(Length), Digest, &DigestLength, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(Der);
    if (!Ok || DigestLength != sizeof Digest)
        Fail("EVP_Digest");
    // Base64 turns 32 bytes into 11 groups of 4 characters, which is 44, and EVP_EncodeBlock adds
    // a NUL: 45.
    unsigned char Text[45] = {};
    EVP_EncodeBlock(Text, Digest, sizeof Digest);
    return "sha256/" + std::string(reinterpret_cast<const char*>(Text));
}

namespace {

// Generates at the first call; callers on other threads wait until that is done. If Generate
// throws, the exception reaches the caller and the next call tries again.
TCertFolder& Folder() {
    static TCertFolder Folder;
    static std::once_flag Once;
    std::call_once(Once, [] { Generate(Folder); });
    return Folder;
}

} // namespace

// The reference stays valid until statics are destroyed, when the files go as well.
const TTestCerts& TestCerts() {
    return Folder().Certs;
}

const TChainCerts& ChainCerts() {
    static TChainCerts Certs;
    static std::once_flag Once;
    // Folder() runs first and makes the base set if needed, so ChainCerts() can be called on its
    // own. Tests that use only TestCerts() never pay for the RSA key or the signature search.
    std::call_once(Once, [] { GenerateChains(Folder().Certs, Certs); });
    return Certs;
}

} // namespace linkwell::test
