#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// What the trust peer (trust_peer_main.cpp, a native program) hands to the trust conformance
// test: the TLS servers it runs on loopback, one per kind of certificate or protocol, with the
// chain each sends as the OpenSSL library prints it, and the files of the certificates made for
// the run. Written by the peer, read by the test, as tab-separated lines:
//   server <name> <port>
//   cert <server> <subject> <issuer> <not before, Unix seconds> <not after> <public key SHA-256>
//   file <name> <path>
// Plain text so that a test cross-built for another system reads it without any TLS library.

namespace linkwell::test {

struct TManifestCert {
    std::string Subject, Issuer;
    int64_t NotBefore = 0, NotAfter = 0;
    std::string PublicKeySHA256;
};

struct TManifestServer {
    uint16_t Port = 0;
    // As a verification hook is shown it: the server's own certificate, then each issuer in turn,
    // then the others the server sent, each once.
    std::vector<TManifestCert> Chain;
};

struct TTrustManifest {
    std::map<std::string, TManifestServer> Servers;
    std::map<std::string, std::string> Files;

    const TManifestServer& Server(const std::string& Name) const {
        const auto Found = Servers.find(Name);
        if (Found == Servers.end())
            throw std::runtime_error("the trust peer runs no server \"" + Name + "\"");
        return Found->second;
    }
    const std::string& File(const std::string& Name) const {
        const auto Found = Files.find(Name);
        if (Found == Files.end())
            throw std::runtime_error("the trust peer made no file \"" + Name + "\"");
        return Found->second;
    }
};

inline std::vector<std::string> SplitTabs(const std::string& Line) {
    std::vector<std::string> Fields;
    std::size_t At = 0;
    for (;;) {
        const std::size_t Tab = Line.find('\t', At);
        Fields.push_back(Line.substr(At, Tab == std::string::npos ? std::string::npos : Tab - At));
        if (Tab == std::string::npos)
            return Fields;
        At = Tab + 1;
    }
}

inline TTrustManifest ReadTrustManifest(const std::string& Path) {
    std::ifstream In(Path);
    if (!In)
        throw std::runtime_error("cannot read the trust manifest \"" + Path + "\"");
    TTrustManifest Manifest;
    std::string Line;
    while (std::getline(In, Line)) {
        if (!Line.empty() && Line.back() == '\r')
            Line.pop_back();
        const std::vector<std::string> Fields = SplitTabs(Line);
        if (Fields[0] == "server" && Fields.size() == 3) {
            Manifest.Servers[Fields[1]].Port = static_cast<uint16_t>(std::stoul(Fields[2]));
        } else if (Fields[0] == "cert" && Fields.size() == 7) {
            Manifest.Servers[Fields[1]].Chain.push_back(
                {Fields[2], Fields[3], std::stoll(Fields[4]), std::stoll(Fields[5]), Fields[6]});
        } else if (Fields[0] == "file" && Fields.size() == 3) {
            Manifest.Files[Fields[1]] = Fields[2];
        } else if (!Line.empty()) {
            throw std::runtime_error("a line of the trust manifest is not understood: " + Line);
        }
    }
    return Manifest;
}

} // namespace linkwell::test
