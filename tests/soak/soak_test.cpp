// Soak: the reference server with many clients, in-process components and linkwell-cli
// processes, chatting, uploading and downloading with random cancels, disconnects and
// reconnects. Checked: every completed download carries exactly the bytes of its source (SHA-256),
// an unfinished one holds a true prefix of them; every chat line between two clients that stay
// connected throughout arrives once and in order; chat lines never arrive twice or out of order
// at anyone; every component ends with TMessageConnected false and TMessageTerminated; the
// password is in no server log line. Sanitizer builds add memory, leak and race checks.
//
// Short by default (about 12 s, for every test run). scripts/soak runs the long mode through
// LINKWELL_SOAK_SECONDS (duration), LINKWELL_SOAK_CLIENTS (components) and LINKWELL_SOAK_CLI
// (command-line client processes). The figures of each run are printed at the end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tools/ServerTestPeer.h"
#include "linkwell/component/Linkwell.h"
#include "support/TempDir.h"
#include "PosixCalls.h"

// One test drives a crowd of clients against a server started in SetUp. It polls them in a loop on
// one thread, and random rolls decide what each client does next. Whatever a client hears goes to
// Receive or ReadCli, which compare it with the known payloads and the chat ledgers and add
// mismatches to a shared list of faults. After the timed phase the loop stops sending, waits for
// steady chat to drain, ends the processes and components, and only then turns the collected
// faults into test failures. No lock guards the random generator, the figures or the ledgers, so
// message handlers have to run on the test's thread.
extern char** environ;

namespace linkwell::test {
namespace {

// Used to log in and also as the needle for plain substring searches in logs and CLI output, so it
// must not occur in text that is expected there.
constexpr const char* SoakPassword = "soak-Pw-44f0!";
// Receivers skip binaries of another type. ActCli writes the same number literally in its /send
// line, so the two must change together.
constexpr int32_t SoakDataType = 2;

// An unset or empty variable gives Default. Text that does not start with a number gives 0, not
// Default, because atoi does the conversion.
int EnvInt(const char* Name, int Default) {
    const char* Value = std::getenv(Name);
    return Value != nullptr && *Value != '\0' ? std::atoi(Value) : Default;
}

// Writes two lowercase digits per digest byte, high half first, so a byte of 175 becomes "af" and
// the result has 64 characters. The CLI's reported digest is compared with it as text, so case and
// length matter.
std::string Sha256Hex(std::string_view Bytes) {
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    EVP_Digest(Bytes.data(), Bytes.size(), Digest, &Length, EVP_sha256(), nullptr);
    static constexpr char Hex[] = "0123456789abcdef";
    std::string Out;
    for (unsigned I = 0; I < Length; ++I) {
        Out += Hex[Digest[I] >> 4];
        Out += Hex[Digest[I] & 15];
    }
    return Out;
}

// The payloads that are sent, by file name prefix "p<k>-": known bytes and digests.
struct TPayloads {
    // The three vectors run in parallel: index K in each belongs to the payload whose files are
    // named "p<K>".
    std::vector<std::string> Bytes;
    std::vector<std::string> Digests;
    std::vector<std::string> Files; // the same bytes on disk, for file uploads and the CLI
    explicit TPayloads(const TTempDir& Dir) {
        // The sizes sit around the larger packet size that Connect may pick, 32768: one exact
        // packet, one byte more, exactly four (131072), and seven plus a rest of 20624 (250000).
        // Each stays below the server's MaxTransferBytes of 1048576.
        const std::size_t Sizes[] = {1, 100, 4096, 32768, 32769, 70000, 131072, 250000};
        for (std::size_t K = 0; K < std::size(Sizes); ++K) {
            std::string B(Sizes[K], '\0');
            // A fixed seed per index (1 for K = 0, 7920 for K = 1) gives the same bytes on each
            // run and different bytes per payload, so mixed-up transfers show in the digest.
            std::mt19937 Gen(static_cast<unsigned>(K * 7919 + 1));
            for (char& C : B)
                C = static_cast<char>(Gen());
            Digests.push_back(Sha256Hex(B));
            Files.push_back(Dir.WriteFile("p" + std::to_string(K) + ".bin", B));
            // B is moved away last, because the digest and the file on disk are made from it
            // first.
            Bytes.push_back(std::move(B));
        }
    }
    // The payload index named by a file name "p<k>-...", or -1.
    static int IndexOf(const std::string& FileName) {
        if (FileName.size() < 3 || FileName[0] != 'p')
            return -1;
        // atoi stops at the hyphen, so "p3-c0-1.bin" gives 3. The upper bound is not checked here;
        // callers compare the result with the number of payloads before indexing.
        return std::atoi(FileName.c_str() + 1);
    }
};

// Most counters are only printed at the end, but the test also requires some received chat and
// some verified downloads, and CliProcesses numbers the save directories.
struct TFigures {
    int Chats = 0;
    // Counts receipts, not lines: one line heard by five clients adds five.
    int ChatsReceived = 0;
    int Uploads = 0;
    int UploadsCompleted = 0;
    int DownloadsVerified = 0;
    int PartialDownloadsVerified = 0;
    // Counts requests to cancel, whether or not the transfer was still running.
    int Cancels = 0;
    // Includes replaced CLI processes as well as components that connected again.
    int Reconnects = 0;
    int CliProcesses = 0;
    int CliDownloadsVerified = 0;
    std::vector<std::string> Faults; // every check that failed, with its details
};

// Chat texts are "soak <sender> <seq>": received ones are checked per sender for order and
// duplicates.
struct TChatLedger {
    // The key is the sender's name and the value its sequence numbers in order of arrival, from
    // which the test later also proves that nothing is missing.
    std::map<std::string, std::vector<int>> BySender;
    // Only order and repeats are judged here: after 0, 1 a 4 is accepted, while a second 4 or a 3
    // is a fault. Gaps have to be allowed, since a client that was away misses lines. Text without
    // the "soak" pattern, such as a command reply, is ignored.
    void Add(const std::string& Text, TFigures& Figures, const std::string& Receiver) {
        // The server prefixes the author's user name: "<user>: soak <sender> <seq>".
        std::size_t At = Text.find("soak ");
        if (At == std::string::npos)
            return;
        char Sender[64] = {};
        int Seq = -1;
        // The width 63 leaves room for the terminating null in Sender's 64 characters.
        if (std::sscanf(Text.c_str() + At, "soak %63s %d", Sender, &Seq) != 2)
            return;
        std::vector<int>& Seen = BySender[Sender];
        if (!Seen.empty() && Seq <= Seen.back())
            Figures.Faults.push_back(Receiver + " received chat " + std::to_string(Seq) + " of " + Sender + " after " +
                                     std::to_string(Seen.back()));
        // The number is stored even after a fault, so the next line is compared with the latest
        // arrival.
        Seen.push_back(Seq);
        ++Figures.ChatsReceived;
    }
};

// One in-process client.
struct TSoakComponent {
    std::string Name;
    bool Steady = false; // stays connected from start to end
    std::unique_ptr<TLinkwellClient> Client;
    bool Connected = false;
    bool Terminated = false;
    // Holds the next number to send, which is also the count sent so far. It carries on across
    // reconnects; starting again at 0 would look like repeated lines to the receivers.
    int ChatSeq = 0;
    // Counts down from -1 and is not reset on reconnect, so no two uploads of a component share an
    // ID.
    int32_t NextUploadID = -1;
    // Entries stay after an upload ends. Receive uses the list to tell the component's own uploads
    // from downloads.
    std::vector<int32_t> MyUploads;
    TChatLedger Ledger;
    // The default lies in the past, so a component that dropped without choosing a pause is
    // reconnected at the next pass.
    TSteady::time_point ReconnectAt{};
};

// One linkwell-cli process, fed on standard input, read on standard output (JSON lines).
struct TCliProcess {
    pid_t Pid = -1;
    int In = -1;
    int Out = -1;
    // Output not yet split into lines; between reads it may hold the start of an unfinished one.
    std::string Buffer;
    std::string Name;
    // Kept when a new process takes over the name, for the same reason as a component's counter.
    int ChatSeq = 0;
    TChatLedger Ledger;
    bool Quitting = false;
};

// A pipe may take only part of the bytes, so the loop goes on from where the last write stopped.
// It gives up with false at the first write that returns 0 or an error.
bool Send(int Fd, const std::string& Line) {
    std::string Bytes = Line + "\n";
    const char* P = Bytes.data();
    std::size_t Left = Bytes.size();
    while (Left > 0) {
        ssize_t N = ::write(Fd, P, Left);
        if (N <= 0)
            return false;
        P += N;
        Left -= static_cast<std::size_t>(N);
    }
    return true;
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        server::TServerOptions Options;
        Options.PingInterval = std::chrono::milliseconds(5000);
        Options.TransferTimeout = std::chrono::milliseconds(4000);
        Options.MaxTransferBytes = 1 << 20;
        Server =
            std::make_unique<TServerUnderTest>(std::move(Options), server::TAccounts::SinglePassword(SoakPassword));
        Payloads = std::make_unique<TPayloads>(Dir);
    }

    // Called once per component. Later reconnects call Connect on the same TLinkwellClient, so the
    // hashing mode and packet size drawn here last for the whole run.
    void Connect(TSoakComponent& C) {
        C.Client = std::make_unique<TLinkwellClient>();
        TLinkwellClient& L = *C.Client;
        L.SetHost("127.0.0.1");
        L.SetPort(Server->Port());
        L.SetLoginName(C.Name);
        L.SetUserName(C.Name);
        L.SetPassWord(SoakPassword);
        L.SetLoggingOn(true);
        L.SetLoginHashingMode(Rng() % 2 == 0 ? hmMD5 : hmOpenSSL);
        L.Parameters()->SetDataTransferPacketSize(Rng() % 2 == 0 ? 32768 : 8192);
        // The flags are cleared before L.Connect(), so that they cannot overwrite what messages of
        // the new connection report.
        C.Connected = false;
        C.Terminated = false;
        L.SetOnReceiveMessage([this, &C](TObject*, std::unique_ptr<TTCPServerMessage> M) { Receive(C, *M); });
        L.Connect();
    }

    // Sorts a message by its dynamic type, first match wins. Failed checks go into Figures.Faults
    // instead of stopping the run, so the load continues and the end shows the whole list.
    void Receive(TSoakComponent& C, TTCPServerMessage& M) {
        if (auto* Log = dynamic_cast<TMessageLog*>(&M)) {
            if (Log->Text.find(SoakPassword) != std::string::npos)
                Figures.Faults.push_back(C.Name + " logged the password");
        } else if (auto* Connected = dynamic_cast<TMessageConnected*>(&M)) {
            C.Connected = Connected->Connected;
        } else if (dynamic_cast<TMessageTerminated*>(&M)) {
            C.Terminated = true;
        } else if (auto* Chat = dynamic_cast<TMessageChat*>(&M)) {
            C.Ledger.Add(Chat->Text, Figures, C.Name);
        } else if (auto* Offer = dynamic_cast<TMessageTransferRequest*>(&M)) {
            // Out of ten offers on average, one is accepted into a file (0), one is accepted and
            // cancelled at once (1) and three are accepted into memory (2 to 4). Rolls 5 to 9
            // leave the offer unanswered.
            const unsigned Roll = Rng() % 10;
            if (Roll < 5) {
                auto Answer = std::make_unique<TMessageTransferRequest>();
                Answer->ID = Offer->ID;
                Answer->DataType = Offer->DataType;
                Answer->TotalSize = Offer->TotalSize;
                Answer->FileName = Offer->FileName;
                Answer->Accept = true;
                // Ties the answer to the offer's connection: the poll after a disconnect hands on
                // offers of the ended connection, whose answers must not reach the next one.
                Answer->OfferedOn = Offer->OfferedOn;
                if (Roll == 0) {
                    Answer->SaveToFile = true;
                    // The counter belongs to the fixture, so no two accepted downloads share a
                    // file, even across components.
                    Answer->SaveToFileName = Dir.File("dl-" + std::to_string(FileCounter++));
                }
                C.Client->ActionMessageQueue->Add(std::move(Answer));
                if (Roll == 1) {
                    // Queued after the acceptance and with the same ID, so the cancel follows an
                    // accepted transfer.
                    auto Cancel = std::make_unique<TMessageTransferCancel>();
                    Cancel->ID = Offer->ID;
                    C.Client->ActionMessageQueue->Add(std::move(Cancel));
                    ++Figures.Cancels;
                }
            }
        } else if (auto* P = dynamic_cast<TMessageProgress*>(&M)) {
            if (P->Progress == 100 && std::find(C.MyUploads.begin(), C.MyUploads.end(), P->ID) != C.MyUploads.end())
                ++Figures.UploadsCompleted;
        } else if (auto* B = dynamic_cast<TMessageBinary*>(&M)) {
            if (B->DataType != SoakDataType || !B->Data ||
                std::find(C.MyUploads.begin(), C.MyUploads.end(), B->ID) != C.MyUploads.end())
                return; // one of its own uploads, handed back after a cancel
            const int K = TPayloads::IndexOf(B->FileName);
            if (K < 0 || K >= static_cast<int>(Payloads->Bytes.size())) {
                Figures.Faults.push_back(C.Name + " received an unknown file " + B->FileName);
                return;
            }
            // Copies the whole stream. The Seek is needed because the read must start at the first
            // byte, wherever the position was left.
            std::string Bytes(static_cast<std::size_t>(B->Data->Size()), '\0');
            B->Data->Seek(0);
            if (!Bytes.empty())
                B->Data->ReadBuffer(Bytes.data(), Bytes.size());
            const std::string& Source = Payloads->Bytes[static_cast<std::size_t>(K)];
            // A stream as long as the announced size is judged by digest, a shorter one against
            // the start of the source. If a 70000-byte payload stops at 65536 bytes, these must
            // equal the source's first 65536. Either counter goes up even on a mismatch; the fault
            // is what fails the test.
            if (B->Data->Size() == B->TotalSize) {
                if (Sha256Hex(Bytes) != Payloads->Digests[static_cast<std::size_t>(K)])
                    Figures.Faults.push_back(C.Name + " received " + B->FileName + " with a wrong SHA-256");
                ++Figures.DownloadsVerified;
            } else {
                if (Bytes != Source.substr(0, Bytes.size()))
                    Figures.Faults.push_back(C.Name + " received a damaged part of " + B->FileName);
                ++Figures.PartialDownloadsVerified;
            }
        }
    }

    // Picks one action out of 100 rolls: 45 chat, 25 upload, 8 cancel, 6 command, 3 leave, and the
    // rest nothing. A cancel roll such as 72 becomes a command while the component has no uploads
    // yet, and a leave roll does nothing for a steady one.
    void Act(TSoakComponent& C, std::size_t Index) {
        TLinkwellClient& L = *C.Client;
        const unsigned Roll = Rng() % 100;
        if (Roll < 45) {
            auto Chat = std::make_unique<TMessageChat>();
            Chat->Text = "soak " + C.Name + " " + std::to_string(C.ChatSeq++);
            L.ActionMessageQueue->Add(std::move(Chat));
            ++Figures.Chats;
        } else if (Roll < 70) {
            const std::size_t K = Rng() % Payloads->Bytes.size();
            // Built before the ID is counted down, so name and ID agree: the first upload of c0
            // with payload 3 is "p3-c0-1.bin" with ID -1. The prefix is what receivers use to find
            // the expected bytes.
            const std::string Name =
                "p" + std::to_string(K) + "-" + C.Name + "-" + std::to_string(-C.NextUploadID) + ".bin";
            std::unique_ptr<TMessageBinary> Upload;
            if (Rng() % 3 == 0) {
                Upload = std::make_unique<TMessageBinaryFile>(Payloads->Files[K], false);
            } else {
                auto Memory = std::make_unique<TMessageBinaryMemory>();
                Memory->Data->Write(Payloads->Bytes[K].data(), Payloads->Bytes[K].size());
                Upload = std::move(Memory);
            }
            Upload->ID = C.NextUploadID--;
            Upload->DataType = SoakDataType;
            Upload->FileName = Name;
            Upload->RequireAgreement = Rng() % 2 == 0 ? raTrue : raFalse;
            Upload->TransferType = Rng() % 4 == 0 ? ttSynchronous : ttAsynchronous;
            C.MyUploads.push_back(Upload->ID);
            L.ActionMessageQueue->Add(std::move(Upload));
            ++Figures.Uploads;
        } else if (Roll < 78 && !C.MyUploads.empty()) {
            auto Cancel = std::make_unique<TMessageTransferCancel>();
            // Picks among all uploads ever queued, so it also hits ones that have already finished
            // or been cancelled.
            Cancel->ID = C.MyUploads[Rng() % C.MyUploads.size()];
            L.ActionMessageQueue->Add(std::move(Cancel));
            ++Figures.Cancels;
        } else if (Roll < 84) {
            auto Command = std::make_unique<TMessageCommand>();
            Command->Command = Rng() % 2 == 0 ? "who" : "time";
            L.ActionMessageQueue->Add(std::move(Command));
        } else if (Roll < 87 && !C.Steady) {
            // Leave for a while, then come back as a new connection.
            L.Disconnect();
            // Collects the closing messages of the ended connection; the main loop polls once more
            // before it reconnects.
            L.CheckIncomingMessages();
            // The pause is 50 to 749 ms, during which the main loop skips this component.
            C.ReconnectAt = TSteady::now() + std::chrono::milliseconds(50 + Rng() % 700);
            (void)Index;
        }
    }

    // -- command-line clients -------------------------------------------------------------

    void StartCli(TCliProcess& P) {
        // Starts a process for P with fresh pipes. P must not own a running process, because Pid,
        // In and Out are overwritten; StopCli comes first when one is replaced. The ASSERT checks
        // leave only this method, not the test.
        const char* BuildDir = std::getenv("LINKWELL_BUILD_DIR");
        const std::string Program = std::string(BuildDir ? BuildDir : "") + "/tools/cli/linkwell-cli";
        int InPipe[2];
        int OutPipe[2];
        ASSERT_EQ(posix::MakePipe(InPipe, false), 0);
        ASSERT_EQ(posix::MakePipe(OutPipe, false), 0);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        // Only standard input and output are redirected; standard error remains the test's own.
        posix_spawn_file_actions_adddup2(&Actions, InPipe[0], 0);
        posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], 1);
        const std::string Port = std::to_string(Server->Port());
        std::vector<std::string> Args = {Program, "--host", "127.0.0.1", "--port", Port,    "--login",
                                         P.Name,  "--user", P.Name,      "--json", "--log", "--reply-timeout",
                                         "1"};
        if (Rng() % 2 == 0) {
            Args.push_back("--accept-memory");
        } else {
            // CliProcesses goes up only at the end of a successful start, so each process that
            // saves files gets its own directory.
            const std::string SaveDir = Dir.File("cli-" + std::to_string(Figures.CliProcesses));
            std::filesystem::create_directory(SaveDir);
            Args.push_back("--save-dir");
            Args.push_back(SaveDir);
        }
        // The pointers refer into the strings of Args, which must not be changed from here until
        // the spawn.
        std::vector<char*> Argv;
        for (std::string& A : Args)
            Argv.push_back(A.data());
        Argv.push_back(nullptr);
        std::vector<std::string> Env;
        for (char** E = environ; *E != nullptr; ++E)
            Env.emplace_back(*E);
        // The password travels in the environment, so it is not part of the argument list.
        Env.push_back(std::string("LINKWELL_PASSWORD=") + SoakPassword);
        std::vector<char*> Envp;
        for (std::string& E : Env)
            Envp.push_back(E.data());
        Envp.push_back(nullptr);
        const int Rc = ::posix_spawn(&P.Pid, Program.c_str(), &Actions, nullptr, Argv.data(), Envp.data());
        // The parent also closes its copies of the child's pipe ends. Otherwise its own write end
        // would keep the output pipe from ever reaching end of file.
        posix_spawn_file_actions_destroy(&Actions);
        ::close(InPipe[0]);
        ::close(OutPipe[1]);
        ASSERT_EQ(Rc, 0) << "cannot start " << Program;
        P.In = InPipe[1];
        P.Out = OutPipe[0];
        ::fcntl(P.Out, F_SETFL, O_NONBLOCK);
        P.Buffer.clear();
        P.Quitting = false;
        ++Figures.CliProcesses;
    }

    // Takes what is there without waiting, as P.Out is non-blocking: the read loop ends on an
    // empty pipe, end of file or an error. Complete lines are then handled and an unfinished tail
    // stays in Buffer for the next call.
    void ReadCli(TCliProcess& P) {
        char Chunk[65536];
        for (;;) {
            ssize_t N = ::read(P.Out, Chunk, sizeof Chunk);
            if (N <= 0)
                break;
            P.Buffer.append(Chunk, static_cast<std::size_t>(N));
        }
        std::size_t Lf;
        while ((Lf = P.Buffer.find('\n')) != std::string::npos) {
            std::string Line = P.Buffer.substr(0, Lf);
            P.Buffer.erase(0, Lf + 1);
            if (Line.find(SoakPassword) != std::string::npos)
                Figures.Faults.push_back(P.Name + " printed the password");
            // With exceptions turned off, a bad line yields a discarded value, which is recorded
            // as a fault while the remaining lines are still read.
            nlohmann::json Event = nlohmann::json::parse(Line, nullptr, false);
            if (Event.is_discarded()) {
                Figures.Faults.push_back(P.Name + " printed a line that is not JSON: " + Line.substr(0, 80));
                continue;
            }
            const std::string Kind = Event.value("event", "");
            if (Kind == "chat") {
                P.Ledger.Add(Event.value("text", ""), Figures, P.Name);
            } else if (Kind == "binary" && Event.value("direction", "") == "download" &&
                       Event.value("data_type", 0) == SoakDataType && Event.value("complete", false)) {
                const int K = TPayloads::IndexOf(Event.value("file_name", ""));
                // On a missing key, operator[] adds a null, so is_string has to be asked before
                // get.
                const std::string Digest = Event["sha256"].is_string() ? Event["sha256"].get<std::string>() : "";
                if (K < 0 || K >= static_cast<int>(Payloads->Digests.size()) ||
                    Digest != Payloads->Digests[static_cast<std::size_t>(K)])
                    Figures.Faults.push_back(P.Name + " received " + Event.value("file_name", "") +
                                             " with a wrong SHA-256");
                ++Figures.CliDownloadsVerified;
            }
        }
    }

    // Out of 100 rolls 60 chat, 30 upload, 3 quit and 7 do nothing. Input lines without a leading
    // slash are sent as chat.
    void ActCli(TCliProcess& P) {
        const unsigned Roll = Rng() % 100;
        if (Roll < 60) {
            Send(P.In, "soak " + P.Name + " " + std::to_string(P.ChatSeq++));
            ++Figures.Chats;
        } else if (Roll < 90) {
            const std::size_t K = Rng() % Payloads->Bytes.size();
            // The CLI announces the file under its own name; a copy carries the payload's prefix.
            const std::string Copy = Dir.File("p" + std::to_string(K) + "-" + P.Name + "-" + std::to_string(P.ChatSeq) +
                                              "-" + std::to_string(Rng() % 100000) + ".bin");
            std::filesystem::copy_file(Payloads->Files[K], Copy, std::filesystem::copy_options::overwrite_existing);
            Send(P.In, std::string("/send ") + (Rng() % 2 == 0 ? "--no-agree " : "") + "--type 2 " + Copy);
            ++Figures.Uploads;
        } else if (Roll < 93) {
            // Leave: /quit, and a new process takes its place at once.
            Send(P.In, "/quit");
            // Tells the main loop to replace the process at its next pass, and StopCli not to send
            // /quit again.
            P.Quitting = true;
        }
    }

    // Ends the process, collects its output and releases both pipes. A process that outlasts 20
    // seconds is killed and recorded as a fault. A second call returns at once because Pid is then
    // -1.
    void StopCli(TCliProcess& P, bool Expect) {
        if (P.Pid < 0)
            return;
        if (!P.Quitting)
            Send(P.In, "/quit");
        ::close(P.In);
        auto Deadline = TSteady::now() + std::chrono::seconds(20);
        int Status = 0;
        pid_t Done = 0;
        while ((Done = ::waitpid(P.Pid, &Status, WNOHANG)) == 0 && TSteady::now() < Deadline) {
            // Reading while waiting is necessary: a child blocked on a full output pipe could not
            // exit.
            ReadCli(P);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (Done == 0) {
            Figures.Faults.push_back(P.Name + " did not end after /quit");
            ::kill(P.Pid, SIGKILL);
            ::waitpid(P.Pid, &Status, 0);
        } else {
            // Picks up what was written between the last read and the exit.
            ReadCli(P);
            // 0: ended after /quit; 4: the server closed the connection (for example a probe it
            // missed under a slow sanitizer build).
            if (Expect && !(WIFEXITED(Status) && (WEXITSTATUS(Status) == 0 || WEXITSTATUS(Status) == 4)))
                Figures.Faults.push_back(P.Name + " ended with status " + std::to_string(Status));
        }
        ::close(P.Out);
        P.Pid = -1;
    }

    // The seed is fixed, but runs still differ, because draws made on arriving messages mix with
    // those of the main loop in an order set by timing.
    std::mt19937 Rng{20240501};
    // Declared before Server, so the directory is destroyed after the server.
    TTempDir Dir;
    std::unique_ptr<TServerUnderTest> Server;
    std::unique_ptr<TPayloads> Payloads;
    TFigures Figures;
    int FileCounter = 0;
};

TEST_F(Soak, ManyClientsChatAndTransferWithCancelsAndReconnects) {
    const int Seconds = EnvInt("LINKWELL_SOAK_SECONDS", 12);
    const int Components = EnvInt("LINKWELL_SOAK_CLIENTS", 8);
    const int SteadyCount = std::min(3, Components);
    const char* BuildDir = std::getenv("LINKWELL_BUILD_DIR");
    // Without an executable CLI in the build directory the test runs with components alone instead
    // of failing.
    const bool HaveCli =
        BuildDir != nullptr && ::access((std::string(BuildDir) + "/tools/cli/linkwell-cli").c_str(), X_OK) == 0;
    const int CliCount = HaveCli ? EnvInt("LINKWELL_SOAK_CLI", 2) : 0;

    std::vector<std::unique_ptr<TSoakComponent>> Clients;
    for (int I = 0; I < Components; ++I) {
        auto C = std::make_unique<TSoakComponent>();
        C->Name = "c" + std::to_string(I);
        C->Steady = I < SteadyCount;
        Connect(*C);
        Clients.push_back(std::move(C));
    }
    // The steady clients are all in before anyone speaks, so each of their lines reaches the others.
    auto Deadline = TSteady::now() + std::chrono::seconds(30);
    // Connected changes only when a poll delivers the message, so the waiting loop has to poll all
    // clients.
    while (TSteady::now() < Deadline &&
           !std::all_of(Clients.begin(), Clients.begin() + SteadyCount, [](const auto& C) { return C->Connected; })) {
        for (auto& C : Clients)
            C->Client->CheckIncomingMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(Server->WaitLoggedIn(static_cast<std::size_t>(Components), 30000)) << "the clients did not log in";

    // Started after the login check, so that these processes cannot be counted among the expected
    // components.
    std::vector<std::unique_ptr<TCliProcess>> Clis;
    for (int I = 0; I < CliCount; ++I) {
        auto P = std::make_unique<TCliProcess>();
        P->Name = "cli" + std::to_string(I);
        StartCli(*P);
        Clis.push_back(std::move(P));
    }

    const auto Start = TSteady::now();
    const auto End = Start + std::chrono::seconds(Seconds);
    while (TSteady::now() < End) {
        for (std::size_t I = 0; I < Clients.size(); ++I) {
            TSoakComponent& C = *Clients[I];
            if (!C.Client->Active()) {
                if (TSteady::now() >= C.ReconnectAt) {
                    ++Figures.Reconnects;
                    // Delivers the last messages of the old connection before the flags are
                    // judged. They are cleared afterwards and before Connect, ready for the next
                    // connection.
                    C.Client->CheckIncomingMessages();
                    EXPECT_TRUE(C.Terminated && !C.Connected) << C.Name << " was not told that its connection ended";
                    C.Connected = false;
                    C.Terminated = false;
                    C.Client->Connect();
                }
                continue;
            }
            C.Client->CheckIncomingMessages();
            // A pass sleeps 2 ms, so there are at most 500 a second, and a component acts about 12
            // times a second at most on average.
            if (C.Connected && Rng() % 40 == 0)
                Act(C, I);
        }
        for (auto& P : Clis) {
            ReadCli(*P);
            if (P->Quitting) {
                // Blocks the loop until the old process has ended; components are not polled
                // meanwhile.
                StopCli(*P, true);
                ++Figures.Reconnects;
                StartCli(*P);
            } else if (Rng() % 60 == 0) {
                ActCli(*P);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // Let what is in flight arrive: the steady clients' chat lines must all come through.
    auto Received = [&](const TSoakComponent& Receiver, const TSoakComponent& Sender) {
        auto It = Receiver.Ledger.BySender.find(Sender.Name);
        return It == Receiver.Ledger.BySender.end() ? 0 : static_cast<int>(It->second.size());
    };
    // Checks each ordered pair of different steady clients, six pairs for three clients. With
    // fewer than two it is true at once. Nothing sends any more, so the target ChatSeq stands
    // still.
    auto AllSteadyDelivered = [&] {
        for (int R = 0; R < SteadyCount; ++R)
            for (int S = 0; S < SteadyCount; ++S)
                if (R != S && Received(*Clients[R], *Clients[S]) < Clients[S]->ChatSeq)
                    return false;
        return true;
    };
    Deadline = TSteady::now() + std::chrono::seconds(30);
    while (TSteady::now() < Deadline && !AllSteadyDelivered()) {
        for (auto& C : Clients)
            C->Client->CheckIncomingMessages();
        // The processes are still read here, so that their output pipes do not fill up.
        for (auto& P : Clis)
            ReadCli(*P);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int R = 0; R < SteadyCount; ++R)
        for (int S = 0; S < SteadyCount; ++S)
            if (R != S) {
                const auto& Got = Clients[R]->Ledger.BySender[Clients[S]->Name];
                // Comparing whole lists closes the gap the ledger leaves open: with ChatSeq 4 the
                // wanted list is 0, 1, 2, 3, so 0, 1, 3 fails here although its order was
                // accepted.
                std::vector<int> Want(static_cast<std::size_t>(Clients[S]->ChatSeq));
                for (int I = 0; I < Clients[S]->ChatSeq; ++I)
                    Want[static_cast<std::size_t>(I)] = I;
                EXPECT_EQ(Got, Want) << Clients[R]->Name << " from " << Clients[S]->Name;
            }

    for (auto& P : Clis)
        StopCli(*P, true);
    for (auto& C : Clients) {
        C->Client->Disconnect();
        C->Client->CheckIncomingMessages();
        EXPECT_FALSE(C->Connected) << C->Name;
        // The termination message is demanded only when TCPClientThread is null; Connected must be
        // false in either case.
        if (C->Client->TCPClientThread == nullptr && !C->Terminated)
            ADD_FAILURE() << C->Name << " was not told that its connection ended";
    }
    // Read after the clients have been stopped, so that lines written while they disconnect are
    // searched too.
    for (const std::string& Line : Server->Log())
        if (Line.find(SoakPassword) != std::string::npos)
            Figures.Faults.push_back("the server logged the password: " + Line);

    for (const std::string& Fault : Figures.Faults)
        ADD_FAILURE() << Fault;
    // Guards against a run that passes merely because nothing was transferred or said.
    EXPECT_GT(Figures.DownloadsVerified + Figures.CliDownloadsVerified, 0) << "no transfer completed";
    EXPECT_GT(Figures.ChatsReceived, 0);
    std::printf("[ soak     ] %d s, %d components + %d CLI processes (%d started), %d reconnects\n", Seconds,
                Components, CliCount, Figures.CliProcesses, Figures.Reconnects);
    // Sent and queued figures include the CLI processes, while completed uploads are counted for
    // components only.
    std::printf("[ soak     ] chats: %d sent, %d received; uploads: %d queued, %d completed (components); "
                "cancels: %d\n",
                Figures.Chats, Figures.ChatsReceived, Figures.Uploads, Figures.UploadsCompleted, Figures.Cancels);
    std::printf("[ soak     ] downloads verified by SHA-256: %d (components) + %d (CLI); partial downloads "
                "checked: %d; faults: %zu\n",
                Figures.DownloadsVerified, Figures.CliDownloadsVerified, Figures.PartialDownloadsVerified,
                Figures.Faults.size());
}

} // namespace
} // namespace linkwell::test
