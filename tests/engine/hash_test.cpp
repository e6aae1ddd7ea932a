// The login digests: published test vectors, the 7-bit byte rule, and the OpenSSL load (the
// system's digests on Windows).

#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

extern char** environ;
#endif

#include <gtest/gtest.h>

#include "linkwell/engine/HashFunctions.h"
#include "support/TempDir.h"
#ifndef _WIN32
#include "PosixCalls.h"
#endif

namespace linkwell {
namespace {

#ifdef _WIN32
// Windows has no second implementation to compare with: the reference of a text whose 7-bit
// bytes are all ASCII is the digest of those bytes as a text of their own (the rule leaves
// ASCII alone), and the published vectors below check the digests themselves.
std::string ReferenceHex(const char* Algorithm, const std::string& Bytes) {
    return std::string(Algorithm) == "MD5" ? HashMD5Hex(Bytes) : HashSHA512Hex(Bytes);
}
#else

// The digest of raw bytes straight from EVP, in upper-case hex: the reference for texts whose
// 7-bit bytes are known.
std::string ReferenceHex(const char* Algorithm, const std::string& Bytes) {
    EVP_MD* Digest = EVP_MD_fetch(nullptr, Algorithm, nullptr);
    unsigned char Value[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    EVP_Digest(Bytes.data(), Bytes.size(), Value, &Length, Digest, nullptr);
    EVP_MD_free(Digest);
    std::string Hex;
    char Pair[3];
    for (unsigned int I = 0; I < Length; ++I) {
        std::snprintf(Pair, sizeof Pair, "%02X", Value[I]);
        Hex += Pair;
    }
    return Hex;
}
#endif

TEST(HashTest, PublishedVectors) {
    // RFC 1321 appendix A.5 and the FIPS 180-4 examples.
    EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", HashMD5Hex(""));
    EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", HashMD5Hex("abc"));
    EXPECT_EQ("57EDF4A22BE3C955AC49DA2E2107B67A", HashMD5Hex("1234567890123456789012345678901234567890"
                                                             "1234567890123456789012345678901234567890"));
    EXPECT_EQ("CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE"
              "47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD47417A81A538327AF927DA3E",
              HashSHA512Hex(""));
    EXPECT_EQ("DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
              "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F",
              HashSHA512Hex("abc"));
    // Two blocks of SHA-512 once padded (FIPS 180-4).
    EXPECT_EQ("8E959B75DAE313DA8CF4F72814FC143F8F7779C6EB9F7FA17299AEADB6889018"
              "501D289E4900F7E4331B99DEC4B5433AC7D329EEB6DD26545E96E55B874BE909",
              HashSHA512Hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                            "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"));
}

TEST(HashTest, SevenBitRuleTurnsEveryNonAsciiUnitIntoAQuestionMark) {
    struct TCase {
        const char* Text;
        const char* Bytes;
    };
    const TCase Cases[] = {
        {"challenge secret", "challenge secret"},
        {"p\xC3\xA4sswort", "p?sswort"}, // U+00E4: one unit
        {"\xE2\x82\xAC"
         "5",
         "?5"}, // U+20AC: one unit
        {"a\xF0\x9F\x98\x80"
         "b",
         "a??b"},                             // U+1F600: a surrogate pair, two units
        {"\x7F\x01 tab\t", "\x7F\x01 tab\t"}, // every unit below 128 stays itself
        {"bad \xFF byte", "bad ? byte"},      // invalid UTF-8 decodes to U+FFFD first
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Bytes);
        EXPECT_EQ(Case.Bytes, SevenBitBytes(Case.Text));
        EXPECT_EQ(ReferenceHex("MD5", Case.Bytes), HashMD5Hex(Case.Text));
        EXPECT_EQ(ReferenceHex("SHA512", Case.Bytes), HashSHA512Hex(Case.Text));
    }
    // A non-ASCII password answers like the same password with '?' in its place.
    EXPECT_EQ(HashSHA512Hex("nonce"
                            "p?ss"),
              HashSHA512Hex("nonce"
                            "p\xC3\xA4ss"));
    EXPECT_NE(HashSHA512Hex("nonce"
                            "pass"),
              HashSHA512Hex("nonce"
                            "p\xC3\xA4ss"));
}

TEST(HashTest, DigestsAreUpperCaseHexOfTheRightLength) {
    const std::regex MD5Form("[0-9A-F]{32}");
    const std::regex SHA512Form("[0-9A-F]{128}");
    for (const char* Text : {"", "x", "Welcome 1234 \xE6\x97\xA5\xE6\x9C\xAC"}) {
        EXPECT_TRUE(std::regex_match(HashMD5Hex(Text), MD5Form)) << HashMD5Hex(Text);
        EXPECT_TRUE(std::regex_match(HashSHA512Hex(Text), SHA512Form)) << HashSHA512Hex(Text);
    }
}

TEST(HashTest, LoadAndHashFromSeveralThreadsAtOnce) {
    const std::string Expected = HashSHA512Hex("abc");
    std::vector<std::thread> Threads;
    std::vector<std::string> Results(8);
    std::vector<char> Loaded(8, 0);
    for (std::size_t I = 0; I < Results.size(); ++I) {
        Threads.emplace_back([&, I] {
            Loaded[I] = LoadOpenSSLOnce() ? 1 : 0;
            for (int Round = 0; Round < 50; ++Round)
                Results[I] = HashSHA512Hex("abc") == Expected && HashMD5Hex("abc").size() == 32 ? "same" : "differs";
        });
    }
    for (std::thread& Thread : Threads)
        Thread.join();
    for (std::size_t I = 0; I < Results.size(); ++I) {
        EXPECT_EQ(1, Loaded[I]);
        EXPECT_EQ("same", Results[I]);
    }
}

#ifndef _WIN32
// What a program run with OPENSSL_CONF=ConfigFile (and the rest of this process's environment)
// prints on standard output before it ends; "exit <status>" is appended when it does not exit
// with 0. A program still running after a generous deadline is killed.
std::string RunWithOpenSSLConfig(const std::string& Program, const std::string& ConfigFile) {
    std::vector<std::string> Environment;
    for (char** Entry = environ; *Entry != nullptr; ++Entry)
        if (std::strncmp(*Entry, "OPENSSL_CONF=", 13) != 0)
            Environment.emplace_back(*Entry);
    Environment.push_back("OPENSSL_CONF=" + ConfigFile);
    std::vector<char*> EnvironmentPointers;
    for (std::string& Entry : Environment)
        EnvironmentPointers.push_back(Entry.data());
    EnvironmentPointers.push_back(nullptr);

    int Pipe[2];
    if (posix::MakePipe(Pipe, false) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
    std::string Path = Program;
    char* Arguments[] = {Path.data(), nullptr};
    pid_t Child = -1;
    const int Spawned = posix_spawn(&Child, Path.c_str(), &Actions, nullptr, Arguments, EnvironmentPointers.data());
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Pipe[1]);
    if (Spawned != 0) {
        ::close(Pipe[0]);
        return std::string("cannot start ") + Program + ": " + std::strerror(Spawned);
    }
    std::string Output;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto Left =
            std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
        pollfd Readable{Pipe[0], POLLIN, 0};
        if (Left.count() <= 0 || ::poll(&Readable, 1, static_cast<int>(Left.count())) == 0) {
            ::kill(Child, SIGKILL);
            Output += "timed out\n";
            break;
        }
        char Buffer[4096];
        const ssize_t Count = ::read(Pipe[0], Buffer, sizeof Buffer);
        if (Count > 0)
            Output.append(Buffer, static_cast<std::size_t>(Count));
        else if (Count == 0 || errno != EINTR)
            break;
    }
    ::close(Pipe[0]);
    int Status = 0;
    while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        Output += "exit " + std::to_string(Status) + "\n";
    return Output;
}

// The MD5 answer is a checksum of the protocol and must be computable under any configuration of
// OpenSSL. This one activates only the "base" provider, which has no digests, so the process's
// default context lacks MD5 (as a FIPS-only set-up does). OpenSSL reads its configuration once
// per process, hence the probe program.
TEST(HashTest, MD5IsComputedWhenTheProcessConfigurationOffersNoDigests) {
    test::TTempDir Dir;
    const std::string Config = Dir.WriteFile("base-only.cnf", "openssl_conf = openssl_init\n"
                                                              "[openssl_init]\n"
                                                              "providers = provider_sect\n"
                                                              "[provider_sect]\n"
                                                              "base = base_sect\n"
                                                              "[base_sect]\n"
                                                              "activate = 1\n");
    EXPECT_EQ(RunWithOpenSSLConfig(LINKWELL_MD5_PROBE, Config), "process md5: no\n"
                                                                "md5 abc: 900150983CD24FB0D6963F7D28E17F72\n");
}
#endif

} // namespace
} // namespace linkwell
