// linkwell-cli --json end to end against the Linux linkwell-server of the peers-under-test
// fixture, with an in-process client on the other side: UTF-8 through its arguments, its standard
// input and its output, a command answered, and files with non-ASCII names both ways (its upload
// from a file, its download into --save-dir). In the Windows build this is linkwell-cli.exe under
// Wine, driven through pipes.

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "RemotePeers.h"

namespace linkwell::test::remote {
namespace {

using nlohmann::json;

// The events of the program's JSON output that satisfy Match.
std::optional<json> WaitEvent(TChildProcess& Cli, const std::string& Kind,
                              const std::function<bool(const json&)>& Match) {
    json Found;
    const auto Line = Cli.WaitLine(
        [&](const std::string& Text) {
            const json Event = json::parse(Text, nullptr, false);
            if (Event.is_discarded() || !Event.is_object() || Event.value("event", "") != Kind || !Match(Event))
                return false;
            Found = Event;
            return true;
        },
        WaitMs);
    if (!Line)
        return std::nullopt;
    return Found;
}

std::string AllOutput(TChildProcess& Cli) {
    std::string Text;
    for (const std::string& Line : Cli.Lines())
        Text += Line + "\n";
    return Text;
}

TEST(RemoteCliTest, JsonModeCarriesUtf8AndFilesBothWays) {
    const TPeers& Peers = TPeers::Get();
    TScratch Scratch;
    std::filesystem::create_directories(Scratch / "saved");
    const std::string CliUser = "cl\xC3\xAF-user";
    const std::string UpName = "\xC3\xA9t\xC3\xA9 \xE2\x98\x80.bin";
    const std::string DownName = "\xD0\xBE\xD1\x82\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x86\xA9.bin";
    std::string UpBytes(700000, '\0');
    std::mt19937 Generator(7);
    for (char& Byte : UpBytes)
        Byte = static_cast<char>(Generator() & 0xFF);
    const std::string DownBytes = UpBytes.substr(1000, 250000);
    const auto UpPath = Scratch / UpName;
    WriteWhole(UpPath, UpBytes);

    TRemoteClient Peer("cli-peer");
    Peer.OnOffer = [&](TMessageTransferRequest& Offer) {
        auto Answer = std::make_unique<TMessageTransferRequest>();
        Answer->ID = Offer.ID;
        Answer->TotalSize = Offer.TotalSize;
        Answer->FileName = Offer.FileName;
        Answer->OfferedOn = Offer.OfferedOn;
        Answer->Accept = Offer.FileName == UpName;
        Peer.Client.ActionMessageQueue->Add(std::move(Answer));
    };
    Peer.Client.Connect();
    ASSERT_TRUE(Peer.PollUntil([&] { return Peer.LoggedIn(); })) << Peer.Logs();

    TChildProcess Cli({LINKWELL_CLI_PROGRAM, "--json", "--host", "127.0.0.1", "--port",
                       std::to_string(Peers.Port("server_port")), "--user", CliUser, "--save-dir",
                       PathText(Scratch / "saved")},
                      "LINKWELL_PASSWORD=" + Peers.Password(), PathText(Scratch / "cli-errors.txt"));
    ASSERT_TRUE(WaitEvent(Cli, "join", [](const json& E) { return E.value("user", "") == "cli-peer"; }))
        << AllOutput(Cli);
    ASSERT_TRUE(Peer.PollUntil([&] {
        return std::find(Peer.Joined.begin(), Peer.Joined.end(), CliUser) != Peer.Joined.end();
    })) << "the peer never saw the user name given on the command line";

    // Chat and a command from standard input, in UTF-8.
    const std::string Chat = "h\xC3\xA9llo \xE2\x9C\x93 from the cli";
    Cli.Line(Chat);
    EXPECT_TRUE(Peer.PollUntil([&] {
        return Peer.Find<TMessageChat>([&](const TMessageChat& M) { return M.Text.find(Chat) != std::string::npos; });
    })) << Peer.Logs();
    Cli.Line("/cmd echo w\xC3\xB6rld");
    const auto Answer = WaitEvent(Cli, "command", [](const json& E) { return E.value("command", "") == "echo"; });
    ASSERT_TRUE(Answer) << AllOutput(Cli);
    EXPECT_EQ((*Answer)["arguments"], "w\xC3\xB6rld");
    // Chat from the peer reaches the program's output intact.
    Peer.Chat("\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 back");
    EXPECT_TRUE(WaitEvent(Cli, "chat", [](const json& E) {
        return E.value("text", "").find("\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 back") != std::string::npos;
    })) << AllOutput(Cli);

    // The program uploads a file with a non-ASCII name; the peer receives the same bytes.
    Cli.Line("/send " + PathText(UpPath));
    ASSERT_TRUE(Peer.PollUntil([&] {
        return Peer.Find<TMessageBinary>([&](const TMessageBinary& M) { return M.FileName == UpName; });
    })) << Peer.Logs()
        << AllOutput(Cli);
    {
        auto* Got = Peer.Find<TMessageBinary>([&](const TMessageBinary& M) { return M.FileName == UpName; });
        std::string Bytes(static_cast<std::size_t>(Got->Data->Size()), '\0');
        Got->Data->Seek(0);
        Got->Data->Read(Bytes.data(), static_cast<int64_t>(Bytes.size()));
        EXPECT_TRUE(Bytes == UpBytes) << "the uploaded bytes differ";
    }

    // The peer sends one back; the program saves it under its name in --save-dir.
    auto Back = std::make_unique<TMessageBinaryMemory>();
    Back->Data->Write(DownBytes.data(), static_cast<int64_t>(DownBytes.size()));
    Back->Data->Seek(0);
    Back->FileName = DownName;
    Back->ID = 77;
    Peer.Client.ActionMessageQueue->Add(std::move(Back));
    const auto Received = WaitEvent(Cli, "binary", [&](const json& E) { return E.value("file_name", "") == DownName; });
    ASSERT_TRUE(Received) << AllOutput(Cli);
    EXPECT_EQ((*Received)["complete"], true);
    EXPECT_EQ((*Received)["size"], DownBytes.size());
    EXPECT_TRUE(ReadWhole(Scratch / ("saved/" + DownName)) == DownBytes) << "the saved file differs";

    // The end of its input ends the program, with status 0.
    Cli.CloseInput();
    EXPECT_EQ(Cli.WaitExit(WaitMs), 0) << AllOutput(Cli) << ReadWhole(Scratch / "cli-errors.txt");
    EXPECT_TRUE(WaitEvent(Cli, "terminated", [](const json&) { return true; })) << AllOutput(Cli);
}


// Offered names that Windows would take for a device, a stream of another file or another name
// are refused by --save-dir there, with the reason, and nothing is created for them; on Linux
// they are plain names and are saved. A plain name is saved on both.
TEST(RemoteCliTest, SaveDirRefusesNamesWindowsReserves) {
    const TPeers& Peers = TPeers::Get();
    TScratch Scratch;
    std::filesystem::create_directories(Scratch / "saved");
    TRemoteClient Peer("reserved-names-peer");
    Peer.Client.Connect();
    ASSERT_TRUE(Peer.PollUntil([&] { return Peer.LoggedIn(); })) << Peer.Logs();
    TChildProcess Cli({LINKWELL_CLI_PROGRAM, "--json", "--host", "127.0.0.1", "--port",
                       std::to_string(Peers.Port("server_port")), "--user", "reserved-names-cli", "--save-dir",
                       PathText(Scratch / "saved")},
                      "LINKWELL_PASSWORD=" + Peers.Password(), PathText(Scratch / "cli-errors.txt"));
    ASSERT_TRUE(WaitEvent(Cli, "join", [](const json& E) { return E.value("user", "") == "reserved-names-peer"; }))
        << AllOutput(Cli);

    // "COM\u00B9" and "lpt\u00B3": the superscript digits name the same ports as 1 and 3.
    const char* const Reserved[] = {"NUL", "com1.log", "a:b.txt", "trailing.", "COM\xC2\xB9", "lpt\xC2\xB3.txt"};
    int32_t ID = 90;
    for (const std::string Name :
         {"NUL", "com1.log", "a:b.txt", "trailing.", "COM\xC2\xB9", "lpt\xC2\xB3.txt", "plain.txt"}) {
        auto Offer = std::make_unique<TMessageBinaryMemory>();
        Offer->Data->Write("payload", 7);
        Offer->Data->Seek(0);
        Offer->FileName = Name;
        Offer->ID = ++ID;
        Peer.Client.ActionMessageQueue->Add(std::move(Offer));
    }
    const auto Saved = WaitEvent(Cli, "binary", [](const json& E) { return E.value("file_name", "") == "plain.txt"; });
    ASSERT_TRUE(Saved) << AllOutput(Cli);
    EXPECT_EQ(ReadWhole(Scratch / "saved/plain.txt"), "payload");
    for (const char* Name : Reserved) {
        SCOPED_TRACE(Name);
#ifdef _WIN32
        EXPECT_TRUE(WaitEvent(Cli, "error", [&](const json& E) {
            const std::string Message = E.dump();
            return Message.find(Name) != std::string::npos &&
                   Message.find("is not a plain file name on Windows") != std::string::npos;
        })) << AllOutput(Cli);
#else
        EXPECT_TRUE(WaitEvent(Cli, "binary", [&](const json& E) { return E.value("file_name", "") == Name; }))
            << AllOutput(Cli);
        EXPECT_EQ(ReadWhole(Scratch / (std::string("saved/") + Name)), "payload");
#endif
    }
#ifdef _WIN32
    // Only the plain file was made: no "a" holding a stream "b.txt", no other name.
    std::size_t Files = 0;
    for ([[maybe_unused]] const auto& Entry : std::filesystem::directory_iterator(Scratch / "saved"))
        ++Files;
    EXPECT_EQ(Files, 1u);
#endif
    Cli.CloseInput();
    EXPECT_EQ(Cli.WaitExit(WaitMs), 0) << AllOutput(Cli);
}

} // namespace
} // namespace linkwell::test::remote
