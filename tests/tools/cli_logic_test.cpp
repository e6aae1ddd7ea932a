// The command-line client's logic that runs without a terminal or a connection: reading actions
// from input lines, choosing and creating the file a received payload is saved to, and rendering
// results as JSON and as readable lines.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "cli/CliLogic.h"
#include "linkwell/platform/DateTime.h"
#include "linkwell/platform/Guid.h"
#include "support/TempDir.h"

namespace linkwell::cli {
namespace {

using nlohmann::json;

struct TParseCase {
    std::string Line;
    TActionKind Kind;
    std::string Text = {};      // chat text, or a fragment of the refusal
    std::string Command = {};   // command name, or send path
    std::string Arguments = {}; // command arguments
    int32_t Number = 0;         // send data type or cancel ID
    bool Synchronous = false;
    bool RequireAgreement = true;
};

TEST(CliParseAction, ReadsEachKindOfLine) {
    const std::vector<TParseCase> Cases = {
        {"", TActionKind::None},
        {"\r", TActionKind::None},
        {"hello world", TActionKind::Chat, "hello world"},
        {"hello\r", TActionKind::Chat, "hello"},
        {"  leading blanks stay", TActionKind::Chat, "  leading blanks stay"},
        {"//not a command", TActionKind::Chat, "/not a command"},
        {"/cmd who", TActionKind::Command, "", "who", ""},
        {"/cmd   echo hi  there ", TActionKind::Command, "", "echo", "hi  there "},
        {"/cmd", TActionKind::Invalid, "command name"},
        {"/cmd   ", TActionKind::Invalid, "command name"},
        {"/send a.txt", TActionKind::Send, "", "a.txt", "", 0, false, true},
        {"/send --type 2 --sync --no-agree my file.bin", TActionKind::Send, "", "my file.bin", "", 2, true, false},
        {"/send --no-agree --type -7 x", TActionKind::Send, "", "x", "", -7, false, false},
        {"/send -- --sync", TActionKind::Send, "", "--sync", "", 0, false, true},
        {"/send", TActionKind::Invalid, "needs a file"},
        {"/send --sync", TActionKind::Invalid, "needs a file"},
        {"/send --type two f", TActionKind::Invalid, "whole number"},
        {"/send --type 99999999999 f", TActionKind::Invalid, "whole number"},
        {"/send --type 1000 f", TActionKind::Invalid, "reserved"},
        {"/send --force f", TActionKind::Invalid, "--force"},
        {"/cancel -5", TActionKind::Cancel, "", "", "", -5},
        {"/cancel 12 ", TActionKind::Cancel, "", "", "", 12},
        {"/cancel 0", TActionKind::Invalid, "transfer ID"},
        {"/cancel", TActionKind::Invalid, "transfer ID"},
        {"/cancel x", TActionKind::Invalid, "transfer ID"},
        {"/cancel 1 2", TActionKind::Invalid, "transfer ID"},
        {"/quit", TActionKind::Quit},
        {"/quit  ", TActionKind::Quit},
        {"/quit now", TActionKind::Invalid, "no arguments"},
        {"/sned x", TActionKind::Invalid, "/sned"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE("line: \"" + Case.Line + "\"");
        TAction Action = ParseAction(Case.Line);
        ASSERT_EQ(Action.Kind, Case.Kind);
        switch (Case.Kind) {
        case TActionKind::Chat:
            EXPECT_EQ(Action.Text, Case.Text);
            break;
        case TActionKind::Command:
            EXPECT_EQ(Action.Command, Case.Command);
            EXPECT_EQ(Action.Arguments, Case.Arguments);
            break;
        case TActionKind::Send:
            EXPECT_EQ(Action.Path, Case.Command);
            EXPECT_EQ(Action.DataType, Case.Number);
            EXPECT_EQ(Action.Synchronous, Case.Synchronous);
            EXPECT_EQ(Action.RequireAgreement, Case.RequireAgreement);
            break;
        case TActionKind::Cancel:
            EXPECT_EQ(Action.ID, Case.Number);
            break;
        case TActionKind::Invalid:
            EXPECT_NE(Action.Text.find(Case.Text), std::string::npos) << Action.Text;
            break;
        default:
            break;
        }
    }
}

// Rates with units, read strictly: anything but whole digits and one unit letter is refused.
TEST(CliParseRate, UnitsAndNonsense) {
    struct TCase {
        const char* Text;
        std::optional<int64_t> Rate;
    };
    const std::vector<TCase> Cases = {
        {"65536", 65536},
        {"500K", 500 * 1024},
        {"500k", 500 * 1024},
        {"5M", 5 * 1048576},
        {"2g", int64_t{2} << 30},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"8589934592G", std::nullopt}, // beyond 64 bits once the unit is applied
        {"", std::nullopt},
        {"K", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1.5M", std::nullopt},
        {"5 M", std::nullopt},
        {"5MB", std::nullopt},
        {"5KK", std::nullopt},
        {"5T", std::nullopt},
        {" 5", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(ParseRate(Case.Text), Case.Rate) << "\"" << Case.Text << "\"";
}

TEST(CliParseAction, PauseContinueAndLimit) {
    struct TCase {
        const char* Line;
        TActionKind Kind;
        int32_t ID;
        int64_t Rate;
        const char* Why; // Invalid: part of the reason
    };
    const std::vector<TCase> Cases = {
        {"/pause -12", TActionKind::Pause, -12, 0, ""},
        {"/continue 7 ", TActionKind::Continue, 7, 0, ""},
        {"/limit 7 500K", TActionKind::Limit, 7, 512000, ""},
        {"/limit -3 0", TActionKind::Limit, -3, 0, ""},
        {"/pause", TActionKind::Invalid, 0, 0, "transfer ID"},
        {"/pause 0", TActionKind::Invalid, 0, 0, "transfer ID"},
        {"/continue x", TActionKind::Invalid, 0, 0, "transfer ID"},
        {"/pause 1 2", TActionKind::Invalid, 0, 0, "nothing after the ID"},
        {"/limit 7", TActionKind::Invalid, 0, 0, "needs a rate"},
        {"/limit 7 fast", TActionKind::Invalid, 0, 0, "\"fast\""},
        {"/limit 7 -1", TActionKind::Invalid, 0, 0, "needs a rate"},
        {"/limit 7 5M now", TActionKind::Invalid, 0, 0, "nothing after the rate"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Line);
        const TAction Action = ParseAction(Case.Line);
        ASSERT_EQ(Action.Kind, Case.Kind) << Action.Text;
        if (Case.Kind == TActionKind::Invalid) {
            EXPECT_NE(Action.Text.find(Case.Why), std::string::npos) << Action.Text;
            continue;
        }
        EXPECT_EQ(Action.ID, Case.ID);
        EXPECT_EQ(Action.Rate, Case.Rate);
    }
}

// A pause or continue the connection reports is a "paused" or "continued" event with its
// direction, and reads as a line in the terminal.
TEST(CliMessageEvent, PausedAndContinued) {
    for (const bool Paused : {true, false}) {
        for (const bool Upload : {true, false}) {
            TMessageTransferPaused Message;
            Message.ID = -42;
            Message.Paused = Paused;
            Message.Upload = Upload;
            const auto Event = MessageEvent(Message);
            ASSERT_TRUE(Event);
            EXPECT_EQ(*Event, (nlohmann::json{{"event", Paused ? "paused" : "continued"},
                                              {"id", -42},
                                              {"direction", Upload ? "upload" : "download"}}));
            EXPECT_EQ(EventText(*Event),
                      std::string(Paused ? "Paused " : "Continued ") + (Upload ? "upload" : "download") + " -42.");
        }
    }
}

TEST(CliSaveTarget, KeepsOnlyTheLastComponentAndRefusesEscapes) {
    struct TCase {
        std::string Offered;
        std::string Path; // empty: refused
    };
    const std::string Long255(255, 'n');
    const std::vector<TCase> Cases = {
        {"a.bin", "/srv/in/a.bin"},
        {"../escape.bin", "/srv/in/escape.bin"},
        {"/etc/passwd", "/srv/in/passwd"},
        {"..\\..\\boot.ini", "/srv/in/boot.ini"},
        {"sub/dir/.hidden", "/srv/in/.hidden"},
        {"..a", "/srv/in/..a"},
        {Long255, "/srv/in/" + Long255},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"a/..", ""},
        {"sub/../..", ""},
        {"x\\..", ""},
        {"dir/", ""},
        {"bell\x07.txt", ""},
        {"line\nbreak", ""},
        {Long255 + "n", ""},
    };
    for (const char* Dir : {"/srv/in", "/srv/in/"}) {
        for (const auto& Case : Cases) {
            SCOPED_TRACE(std::string("dir ") + Dir + ", offered \"" + Case.Offered + "\"");
            TSaveTarget Target = SaveTarget(Dir, Case.Offered);
            EXPECT_EQ(Target.Path, Case.Path);
            EXPECT_EQ(Target.Error.empty(), !Case.Path.empty()) << Target.Error;
        }
    }
}

TEST(CliCreateNewFile, NeverReplacesOrFollowsWhatIsThere) {
    test::TTempDir Dir;
    namespace fs = std::filesystem;

    const std::string Fresh = Dir.File("fresh.bin");
    EXPECT_EQ(CreateNewFile(Fresh), "");
    EXPECT_TRUE(fs::is_regular_file(Fresh));
    EXPECT_EQ(fs::file_size(Fresh), 0u);
    EXPECT_NE(CreateNewFile(Fresh).find("already exists"), std::string::npos);

    const std::string Kept = Dir.WriteFile("kept.txt", "precious");
    EXPECT_NE(CreateNewFile(Kept), "");
    EXPECT_EQ(test::TTempDir::ReadFile(Kept), "precious");

    // A link to a file elsewhere, and a dangling link whose target would be created by following it.
    const std::string Outside = Dir.WriteFile("outside.txt", "outside");
    ASSERT_EQ(::symlink(Outside.c_str(), Dir.File("link").c_str()), 0);
    ASSERT_EQ(::symlink(Dir.File("nowhere").c_str(), Dir.File("dangling").c_str()), 0);
    EXPECT_NE(CreateNewFile(Dir.File("link")), "");
    EXPECT_EQ(test::TTempDir::ReadFile(Outside), "outside");
    EXPECT_NE(CreateNewFile(Dir.File("dangling")), "");
    EXPECT_FALSE(fs::exists(Dir.File("nowhere")));

    fs::create_directory(Dir.File("sub"));
    EXPECT_NE(CreateNewFile(Dir.File("sub")), "");
    EXPECT_NE(CreateNewFile(Dir.File("missing/x.bin")).find("cannot create"), std::string::npos);
}

TEST(CliPrivateKeyFile, OnlyAnOwnerOnlyRegularFileIsUsed) {
    test::TTempDir Dir;
    const std::string Secret = "-----BEGIN PRIVATE KEY-----\nnot-to-be-shown\n";
    struct TCase {
        const char* Name;
        std::filesystem::perms Mode; // for the file "key"; ignored for the other paths
        std::string Path;
        std::string Said; // part of the problem; empty: fine
    };
    using P = std::filesystem::perms;
    const TCase Cases[] = {
        {"owner only", P::owner_read | P::owner_write, Dir.File("key"), ""},
        {"owner read only", P::owner_read, Dir.File("key"), ""},
        {"group can read", P::owner_read | P::owner_write | P::group_read, Dir.File("key"), "(mode 0640)"},
        {"others can write", P::owner_read | P::owner_write | P::others_write, Dir.File("key"), "group or others"},
        {"a directory", P::owner_read, Dir.Path(), "not a regular file"},
        {"missing", P::owner_read, Dir.File("missing"), "cannot open"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Dir.WriteFile("key", Secret);
        std::filesystem::permissions(Dir.File("key"), Case.Mode);
        const std::string Problem = cli::PrivateKeyFileProblem(Case.Path);
        if (Case.Said.empty()) {
            EXPECT_EQ(Problem, "");
        } else {
            EXPECT_NE(Problem.find(Case.Said), std::string::npos) << Problem;
            EXPECT_EQ(Problem.find("not-to-be-shown"), std::string::npos) << Problem;
        }
        std::filesystem::permissions(Dir.File("key"), P::owner_read | P::owner_write);
    }
}

TEST(CliSha256, DigestsTheWholeStreamAndRestoresItsPosition) {
    TMemoryStream Empty;
    EXPECT_EQ(Sha256Hex(Empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    TMemoryStream Abc;
    Abc.Write("abc", 3);
    Abc.Seek(1);
    EXPECT_EQ(Sha256Hex(Abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Abc.Position(), 1);

    // More than one read chunk.
    TMemoryStream Large;
    std::string Bytes(3 * 1048576 + 5, 'a');
    Large.Write(Bytes.data(), Bytes.size());
    TMemoryStream Same;
    Same.Write(Bytes.data(), Bytes.size());
    Same.Seek(7);
    EXPECT_EQ(Sha256Hex(Large), Sha256Hex(Same));
    EXPECT_NE(Sha256Hex(Large), Sha256Hex(Abc));
}

TEST(CliMessageEvent, CarriesEveryFieldOfEachResult) {
    TMessageLog Log;
    Log.Text = "Connecting to server: h:1";
    TMessageConnected Connected;
    Connected.Connected = true;
    Connected.Address = "::1";
    TMessageLogIn Login;
    TMessageTerminated Terminated;
    Terminated.Terminated = true;
    TMessageChat Chat;
    Chat.Text = "bob: hi";
    TMessageCommand Command;
    Command.ID = -9;
    Command.Command = "echo";
    Command.Arguments = "a b";
    TMessageTransferRequest Offer;
    Offer.ID = 4;
    Offer.DataType = 2;
    Offer.TotalSize = 5000;
    Offer.StartPosition = 10;
    Offer.FileName = "my file.bin";
    Offer.Arguments = "0";
    TMessageProgress Progress;
    Progress.ID = 4;
    Progress.Progress = 40;
    Progress.SetTimes(MilliSecondsToDateTime(1500), MilliSecondsToDateTime(4000));
    Progress.TransferRate = 1234;

    const std::vector<std::pair<const TTCPServerMessage*, json>> Cases = {
        {&Log, {{"event", "log"}, {"text", "Connecting to server: h:1"}, {"debug", false}}},
        {&Connected, {{"event", "connected"}, {"connected", true}, {"address", "::1"}}},
        {&Login, {{"event", "login"}, {"successful", false}}},
        {&Terminated, {{"event", "terminated"}}},
        {&Chat, {{"event", "chat"}, {"text", "bob: hi"}}},
        {&Command, {{"event", "command"}, {"id", -9}, {"command", "echo"}, {"arguments", "a b"}}},
        {&Offer,
         {{"event", "offer"},
          {"id", 4},
          {"data_type", 2},
          {"total_size", 5000},
          {"start_position", 10},
          {"file_name", "my file.bin"},
          {"arguments", "0"}}},
        {&Progress,
         {{"event", "progress"},
          {"id", 4},
          {"progress", 40},
          {"elapsed_ms", 1500},
          {"estimated_ms", 4000},
          {"remaining_ms", 2500},
          {"rate", 1234}}},
    };
    for (const auto& [Message, Expected] : Cases) {
        SCOPED_TRACE(Expected.dump());
        auto Event = MessageEvent(*Message);
        ASSERT_TRUE(Event.has_value());
        EXPECT_EQ(*Event, Expected);
    }
    TTCPServerMessage Plain;
    EXPECT_FALSE(MessageEvent(Plain).has_value());
}

TEST(CliMessageEvent, ReportsReconnectStepsAndCommandsWithoutAnswer) {
    TMessageReconnecting Reconnecting;
    Reconnecting.Attempt = 3;
    Reconnecting.DelayMs = 2150;
    Reconnecting.Reason = "The connection was closed by the server.";
    TMessageReconnected Reconnected;
    Reconnected.Attempts = 3;
    TMessageReconnectGaveUp GaveUp;
    GaveUp.Attempts = 1;
    GaveUp.Reason = "The server rejected the login.";
    TMessageCommandFailed TimedOut;
    TimedOut.ID = -77;
    TimedOut.Command = "who";
    TimedOut.TimedOut = true;
    TimedOut.Reason = "no answer within 300 ms";
    TMessageCommandFailed Disconnected;
    Disconnected.ID = -78;
    Disconnected.Command = "time";
    Disconnected.Reason = "disconnected";
    TMessageTransferResumed UploadResumed;
    UploadResumed.ID = UploadResumed.PreviousID = -5;
    UploadResumed.Upload = true;
    UploadResumed.Offset = 65536;
    UploadResumed.Reached = 196608;
    TMessageTransferResumed DownloadResumed;
    DownloadResumed.ID = 4;
    DownloadResumed.PreviousID = 9;
    DownloadResumed.Offset = 32768;
    DownloadResumed.Reached = 32768;
    TMessageTransferResumed Restarted;
    Restarted.ID = Restarted.PreviousID = -6;
    Restarted.Upload = true;
    Restarted.Reached = 1000;
    Restarted.Restarted = true;
    Restarted.Reason = "its data changed since the break";

    struct TCase {
        const TTCPServerMessage* Message;
        json Event;
        std::string Text;
    };
    const std::vector<TCase> Cases = {
        {&Reconnecting,
         {{"event", "reconnecting"},
          {"attempt", 3},
          {"delay_ms", 2150},
          {"reason", "The connection was closed by the server."}},
         "Reconnecting (attempt 3) in 2150 ms: The connection was closed by the server."},
        {&Reconnected, {{"event", "reconnected"}, {"attempts", 3}}, "Reconnected after 3 attempt(s)."},
        {&GaveUp,
         {{"event", "gave_up"}, {"attempts", 1}, {"reason", "The server rejected the login."}},
         "Gave up reconnecting after 1 attempt(s): The server rejected the login."},
        {&TimedOut, {{"event", "command_timeout"}, {"id", -77}, {"command", "who"}}, "Command timed out: -77 who"},
        {&Disconnected,
         {{"event", "error"}, {"message", "command -78 time got no answer: disconnected"}, {"id", -78}},
         "command -78 time got no answer: disconnected"},
        {&UploadResumed,
         {{"event", "resumed"},
          {"id", -5},
          {"direction", "upload"},
          {"offset", 65536},
          {"reached", 196608},
          {"restarted", false}},
         "Resumed upload -5 at byte 65536 (it had reached byte 196608)"},
        {&DownloadResumed,
         {{"event", "resumed"},
          {"id", 4},
          {"previous_id", 9},
          {"direction", "download"},
          {"offset", 32768},
          {"reached", 32768},
          {"restarted", false}},
         "Resumed download 4 at byte 32768 (it had reached byte 32768)"},
        {&Restarted,
         {{"event", "resumed"},
          {"id", -6},
          {"direction", "upload"},
          {"offset", 0},
          {"reached", 1000},
          {"restarted", true},
          {"reason", "its data changed since the break"}},
         "Restarted upload -6 from the start: its data changed since the break"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Event.dump());
        auto Event = MessageEvent(*Case.Message);
        ASSERT_TRUE(Event.has_value());
        EXPECT_EQ(*Event, Case.Event);
        EXPECT_EQ(EventText(*Event), Case.Text);
    }
}

TEST(CliMessageEvent, TellsCompleteDownloadsFromCancelledTransfers) {
    const std::string AbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    TMessageBinaryMemory Whole;
    Whole.ID = 3;
    Whole.DataType = 1;
    Whole.FileName = "pic.png";
    Whole.Arguments = "0";
    Whole.Data->Write("abc", 3);
    Whole.TotalSize = 3;
    EXPECT_EQ(*MessageEvent(Whole), (json{{"event", "binary"},
                                          {"id", 3},
                                          {"direction", "download"},
                                          {"data_type", 1},
                                          {"file_name", "pic.png"},
                                          {"arguments", "0"},
                                          {"size", 3},
                                          {"total_size", 3},
                                          {"complete", true},
                                          {"sha256", AbcSha},
                                          {"saved_to", nullptr}}));

    TBinaryFacts Saved;
    Saved.SavedTo = "/srv/in/pic.png";
    EXPECT_EQ((*MessageEvent(Whole, Saved))["saved_to"], "/srv/in/pic.png");

    // A download the server cancelled: fewer bytes than announced.
    Whole.TotalSize = 10;
    auto Partial = *MessageEvent(Whole);
    EXPECT_EQ(Partial["complete"], false);
    EXPECT_EQ(Partial["size"], 3);

    // One of our own uploads handed back cancelled: all its bytes are there, yet it did not arrive.
    Whole.TotalSize = 3;
    TBinaryFacts Own;
    Own.OwnUpload = true;
    auto Upload = *MessageEvent(Whole, Own);
    EXPECT_EQ(Upload["complete"], false);
    EXPECT_EQ(Upload["direction"], "upload");

    TMessageBinary NoData;
    EXPECT_EQ((*MessageEvent(NoData))["sha256"], nullptr);
    EXPECT_EQ((*MessageEvent(NoData))["complete"], false);
}

TEST(CliEventText, UsesTheTutorialWording) {
    TClient Client;
    Client.ID = StringToGUID("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
    Client.LoginName = "zelvar";
    Client.UserName = "bob";
    Client.IPAddress = "127.0.0.1";
    const std::string Sha(64, 'f');

    const std::vector<std::pair<json, std::string>> Cases = {
        {ClientEvent(true, Client), "New: {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}, zelvar, bob, 127.0.0.1"},
        {ClientEvent(false, Client), "Left: {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}, zelvar, bob, 127.0.0.1"},
        {json{{"event", "command"}, {"id", 12}, {"command", "time"}, {"arguments", ""}},
         "Command from server: 12 time "},
        {json{{"event", "chat"}, {"text", "alice: hi"}}, "alice: hi"},
        {json{{"event", "binary"},
              {"id", 5},
              {"data_type", 1},
              {"file_name", "p.png"},
              {"size", 3},
              {"complete", true},
              {"sha256", Sha},
              {"saved_to", nullptr}},
         "Received picture. (3 bytes, SHA-256 " + Sha + ")"},
        {json{{"event", "binary"},
              {"id", 5},
              {"data_type", 2},
              {"file_name", "a b.txt"},
              {"size", 3},
              {"complete", true},
              {"sha256", Sha},
              {"saved_to", "/srv/in/a b.txt"}},
         "Received file: a b.txt (3 bytes, SHA-256 " + Sha + ", saved to /srv/in/a b.txt)"},
        {json{{"event", "binary"},
              {"id", 5},
              {"direction", "download"},
              {"file_name", "a"},
              {"size", 1},
              {"total_size", 9},
              {"complete", false}},
         "Transfer cancelled by the server: 5 a (1 of 9 bytes arrived)"},
        {json{{"event", "connected"}, {"connected", false}}, "Disconnected."},
        {json{{"event", "connected"}, {"connected", true}, {"address", "::1"}}, "Connected to ::1."},
        {json{{"event", "login"}, {"successful", false}}, "Login rejected."},
        {UploadEvent(-3, "f.bin", 10, 0), "Sending -3: \"f.bin\", 10 bytes, type 0"},
        {RequestEvent(-4, "echo", "x"), "Command sent: -4 echo x"},
        {ErrorEvent("offer 2 refused: nope", 2), "offer 2 refused: nope"},
        // Text from a peer cannot move the cursor or clear the screen.
        {json{{"event", "chat"}, {"text", "evil\x1b[2J\r\nline"}}, "evil?[2J??line"},
    };
    for (const auto& [Event, Expected] : Cases) {
        SCOPED_TRACE(Event.dump());
        EXPECT_EQ(EventText(Event), Expected);
    }
}

TEST(CliEventText, ShowsEveryCharacterThatBreaksALineAsOneQuestionMark) {
    struct TCase {
        const char* Name;
        std::string Inside; // between "a" and "b"
        std::string Shown;  // what stands between them on the line
    };
    const std::vector<TCase> Cases = {
        {"LF", "\n", "?"},
        {"CR", "\r", "?"},
        {"CR LF", "\r\n", "??"},
        {"VT", "\v", "?"},
        {"FF", "\f", "?"},
        {"record separator", "\x1e", "?"},
        {"DEL", "\x7f", "?"},
        {"NEL U+0085", "\xC2\x85", "?"},
        {"CSI U+009B", "\xC2\x9B", "?"},
        {"line separator U+2028", "\xE2\x80\xA8", "?"},
        {"paragraph separator U+2029", "\xE2\x80\xA9", "?"},
        {"two separators", "\xE2\x80\xA8\xE2\x80\xA9", "??"},
        // Printable neighbours stay as they are.
        {"no-break space U+00A0", "\xC2\xA0", "\xC2\xA0"},
        {"hyphenation point U+2027", "\xE2\x80\xA7", "\xE2\x80\xA7"},
        {"narrow no-break space U+202F", "\xE2\x80\xAF", "\xE2\x80\xAF"},
        {"e acute", "\xC3\xA9", "\xC3\xA9"},
    };
    TClient Client;
    Client.ID = StringToGUID("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Text = "a" + Case.Inside + "b";
        const std::string Shown = "a" + Case.Shown + "b";
        EXPECT_EQ(EventText(json{{"event", "chat"}, {"text", Text + "Login rejected."}}), Shown + "Login rejected.");
        Client.UserName = Text;
        EXPECT_EQ(EventText(ClientEvent(false, Client)),
                  "Left: {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}, , " + Shown + ", ");
        EXPECT_EQ(
            EventText(json{{"event", "offer"}, {"id", 1}, {"file_name", Text}, {"total_size", 2}, {"data_type", 0}}),
            "Offer 1: \"" + Shown + "\", 2 bytes, type 0");
        EXPECT_EQ(EventText(ErrorEvent("refused " + Text)), "refused " + Shown);
    }
}

TEST(CliEventJson, WritesOneLineAndSurvivesInvalidText) {
    std::string Line = EventJson(json{{"event", "chat"}, {"text", "two\nlines \xff end"}});
    EXPECT_EQ(Line.find('\n'), std::string::npos);
    json Back = json::parse(Line);
    EXPECT_EQ(Back["event"], "chat");
    EXPECT_EQ(Back["text"].get<std::string>().substr(0, 10), "two\nlines ");
}

TEST(CliEventJson, EscapesTheCharactersSomeReadersTakeForLineEnds) {
    // NEL, the line separator and the paragraph separator, in a string value and in a key.
    const std::string Text = "a\xC2\x85"
                             "b\xE2\x80\xA8"
                             "c\xE2\x80\xA9"
                             "d \xC2\xA0\xE2\x80\xA7\xC3\xA9";
    const json Event{{"event", "chat"}, {"text", Text}, {"k\xE2\x80\xA8", 1}};
    const std::string Line = EventJson(Event);
    for (const char* Raw : {"\n", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        EXPECT_EQ(Line.find(Raw), std::string::npos) << Line;
    }
    EXPECT_NE(Line.find("a\\u0085b\\u2028c\\u2029d"), std::string::npos) << Line;
    // The other characters stay as UTF-8, and the escapes read back as the same text.
    EXPECT_NE(Line.find("\xC2\xA0\xE2\x80\xA7\xC3\xA9"), std::string::npos) << Line;
    EXPECT_EQ(json::parse(Line), Event);
}

TEST(CliMessageEvent, AFailedTransferIsAnErrorWithItsIDAndReason) {
    struct TCase {
        bool Upload;
        bool WithBinary;
        std::string Reason;
        std::string Message;
    };
    const std::vector<TCase> Cases = {
        {true, true, "the data shrank to 2097152 of 4194304 bytes",
         "upload -7 \"big.bin\" failed: the data shrank to 2097152 of 4194304 bytes"},
        {false, true, "cannot write to the file: File too large",
         "download -7 \"big.bin\" failed: cannot write to the file: File too large"},
        {true, false, "", "upload -7 failed"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Message);
        TMessageTransferFailed Failed;
        Failed.ID = -7;
        Failed.Upload = Case.Upload;
        Failed.Reason = Case.Reason;
        if (Case.WithBinary) {
            Failed.Binary = std::make_unique<TMessageBinaryMemory>();
            Failed.Binary->ID = -7;
            Failed.Binary->FileName = "big.bin";
        }
        auto Event = MessageEvent(Failed);
        ASSERT_TRUE(Event.has_value());
        EXPECT_EQ(*Event, (json{{"event", "error"}, {"id", -7}, {"message", Case.Message}}));
        EXPECT_EQ(TransferFailedText(Failed), Case.Message);
        EXPECT_EQ(EventText(*Event), Case.Message);
    }
}

// The results a connection thread posts up to its termination notice, and how the program tells
// who ended the connection.
TEST(CliConnectionEnd, TellsTheServersCloseFromTheClientsDrop) {
    enum TStep { Log, Up, Down, Rejected, Accepted, Chat };
    struct TCase {
        const char* Name;
        std::vector<TStep> Steps;
        TConnectionEnd End;
    };
    const std::vector<TCase> Cases = {
        // The peer closed after the login: the end sequence reports it once.
        {"server closed", {Log, Log, Up, Log, Chat, Down, Log}, TConnectionEnd::ServerClosed},
        {"server closed at once", {Up, Down}, TConnectionEnd::ServerClosed},
        // The thread dropped the connection (a line it cannot follow): reported by the closing
        // and again by the end sequence.
        {"client dropped", {Log, Up, Chat, Down, Log, Down, Log}, TConnectionEnd::ClientDropped},
        // The login prompt was wrong or blank: dropped before any login.
        {"dropped during the login", {Log, Log, Down, Log, Down, Log}, TConnectionEnd::DroppedDuringLogin},
        {"nothing but the end", {}, TConnectionEnd::DroppedDuringLogin},
        {"login rejected", {Log, Rejected, Log, Down, Log, Down, Log}, TConnectionEnd::LoginRejected},
        // A successful login result does not count as a rejection.
        {"accepted login result", {Accepted, Up, Down}, TConnectionEnd::ServerClosed},
        // A report of an earlier connection's end does not count for the next one.
        {"earlier connection", {Up, Down, Up, Down}, TConnectionEnd::ServerClosed},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TConnectionEndWatch Watch;
        for (TStep Step : Case.Steps) {
            std::unique_ptr<TTCPServerMessage> Message;
            switch (Step) {
            case Log: {
                auto Line = std::make_unique<TMessageLog>();
                Line->Text = "Disconnected from server.";
                Message = std::move(Line);
                break;
            }
            case Up:
            case Down: {
                auto State = std::make_unique<TMessageConnected>();
                State->Connected = Step == Up;
                Message = std::move(State);
                break;
            }
            case Rejected:
            case Accepted: {
                auto Login = std::make_unique<TMessageLogIn>();
                Login->Successfull = Step == Accepted;
                Message = std::move(Login);
                break;
            }
            case Chat:
                Message = std::make_unique<TMessageChat>();
                break;
            }
            Watch.Observe(*Message);
        }
        TMessageTerminated Terminated;
        Terminated.Terminated = true;
        Watch.Observe(Terminated);
        EXPECT_EQ(Watch.End(), Case.End);
    }

    // Each end has its own words; the server's close keeps its old ones.
    EXPECT_EQ(TConnectionEndWatch::Text(TConnectionEnd::ServerClosed), "the server closed the connection");
    EXPECT_EQ(TConnectionEndWatch::Text(TConnectionEnd::LoginRejected), "the server rejected the login");
    EXPECT_NE(TConnectionEndWatch::Text(TConnectionEnd::ClientDropped).find("the client dropped the connection"),
              std::string::npos);
    EXPECT_NE(TConnectionEndWatch::Text(TConnectionEnd::DroppedDuringLogin).find("during the login"),
              std::string::npos);
}

} // namespace
} // namespace linkwell::cli
