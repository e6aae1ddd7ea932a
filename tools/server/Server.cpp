/*
 * Runs a line-based relay server for many clients on one thread, with a single poll loop over a
 * wake-up pipe, the listening socket and all connections. Received bytes go from HandleReadable
 * through ProcessInput, which cuts them into lines and raw block bytes, to the login steps or to
 * Dispatch. Replies, chat lines and transfer blocks are appended to a connection's Output, and
 * Flush writes them as the socket takes them. A finished upload becomes one shared payload that is
 * offered to the other logged-in clients. Drop only marks a connection dead, and Sweep removes it
 * later, so references held during a turn stay valid. Stop may come from outside the loop: it sets
 * a flag and writes to the pipe.
 */
#include "server/Server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/engine/HashFunctions.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/DateTime.h"
#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Guid.h"
#include "linkwell/platform/Text.h"
#include "server/Channel.h"

namespace linkwell::server {

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace protocol = linkwell::protocol;

// Transfer blocks are added to a connection's output only while less than this is queued, so a
// slow reader holds at most about one block beyond it.
constexpr std::size_t LowWaterOutput = 64 * 1024;
// Size of the one ReadBuffer. With the budget below, a fast sender gets at least four reads in a
// turn before the others have theirs.
constexpr std::size_t ReadChunk = 64 * 1024;
// Bytes read from one connection per turn of the loop, so that one fast sender cannot starve
// the others.
constexpr std::size_t ReadBudgetPerTurn = 256 * 1024;
// Login and user names end up in every client-list document; their size is bounded.
constexpr std::size_t MaxNameBytes = 256;
// Bounds the work of one connection burst. Peers beyond it stay in the backlog, which keeps the
// listener readable, so the next poll returns at once and accepting goes on.
constexpr int AcceptsPerTurn = 64;
// How long a refused client may stay connected after BeginClose before Housekeeping drops it, in
// case it never closes its own end.
constexpr auto CloseLinger = 5s;
constexpr auto HousekeepingPeriod = 1s;
// Sent for an unknown login name and for a wrong answer alike. Only the log tells the two apart.
constexpr std::string_view LoginRejected = "530 Login rejected";
constexpr std::string_view UserNameRejected = "501 User name rejected";
// Starts each client-list document, so the document for a client who is alone is these three bytes
// and not an empty payload.
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// Log text from a peer: control characters become '?', and long text is cut.
std::string ForLog(std::string_view Text, std::size_t Max = 80) {
    // Max counts bytes of the input, so 81 bytes at the default limit become the first 80 plus
    // "...", 83 in all.
    std::string Out;
    for (char C : Text.substr(0, Max)) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for less
        // than 0x20. Without the cast, names in UTF-8 would be logged as question marks.
        auto U = static_cast<unsigned char>(C);
        Out += (U < 0x20 || U == 0x7F) ? '?' : C;
    }
    if (Text.size() > Max) {
        Out += "...";
    }
    return Out;
}

// Equality whose time does not depend on where the texts differ (the lengths are not secret).
bool ConstantTimeEqual(std::string_view A, std::string_view B) {
    // An empty text matches nothing, not even another empty one, so an empty answer can't pass if
    // a digest were ever empty.
    if (A.empty() || A.size() != B.size()) {
        return false;
    }
    return CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

// Why Name cannot be used as a login or user name, or empty when it can. The client-list
// document holds names between fixed keys, so the keys and line breaks must not occur in them.
std::string NameProblem(std::string_view Name) {
    // The returned phrases continue a sentence: the callers put "login name " or "it " before
    // them, as in "login name is empty". Keep that form when adding a check.
    if (Name.empty()) {
        return "is empty";
    }
    if (Name.size() > MaxNameBytes) {
        return "is longer than " + std::to_string(MaxNameBytes) + " bytes";
    }
    // This must come before the conversion below, so that the control-character test works on
    // well-formed text.
    if (SanitizeUtf8(Name) != Name) {
        return "is not valid UTF-8";
    }
    // The test runs on UTF-16 units because the controls 0x80 to 0x9F take two bytes in UTF-8.
    // U+0085, for example, is C2 85, and a test of single bytes can't tell that 85 from the tail
    // of an ordinary letter.
    for (char16_t Unit : Utf8ToUtf16(Name)) {
        if (Unit < 0x20 || (Unit >= 0x7F && Unit <= 0x9F)) {
            return "holds a control character";
        }
    }
    // ReceiveUserName builds a list line as ID, login name, user name and address. A name holding
    // one of these keys could pass itself off as the next field.
    if (Name.find(",USERNAME=") != std::string_view::npos || Name.find(",IPADDRESS=") != std::string_view::npos) {
        return "holds a reserved key";
    }
    return {};
}

// Two digits per byte, high half first: the byte 0xA5 gives "A5".
std::string Hex(const unsigned char* Bytes, std::size_t Count) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string Out;
    Out.reserve(Count * 2);
    for (std::size_t I = 0; I < Count; ++I) {
        Out += Digits[Bytes[I] >> 4];
        Out += Digits[Bytes[I] & 0x0F];
    }
    return Out;
}

// A fresh challenge from the cryptographic generator: 48 upper-case hexadecimal digits.
std::string NewChallenge() {
    unsigned char Bytes[24];
    // RAND_bytes reports success only with 1. A failure must not lead to a guessable challenge, so
    // it throws, and ReceiveLoginName turns that into a dropped connection.
    if (RAND_bytes(Bytes, sizeof Bytes) != 1) {
        ERR_clear_error();
        throw ESocketError("The random generator failed to make a login challenge");
    }
    return Hex(Bytes, sizeof Bytes);
}

// UTC time in ISO 8601, with milliseconds when asked.
std::string IsoTimeUTC(bool Milliseconds) {
    auto Now = std::chrono::system_clock::now();
    std::time_t Seconds = std::chrono::system_clock::to_time_t(Now);
    std::tm Parts{};
    gmtime_r(&Seconds, &Parts);
    char Buffer[40];
    std::strftime(Buffer, sizeof Buffer, "%Y-%m-%dT%H:%M:%S", &Parts);
    // The date text is copied out here because the same buffer is used again for the milliseconds.
    std::string Out = Buffer;
    if (Milliseconds) {
        // The remainder is the part within the second: a count ending in 4567 ms gives ".567", and
        // "%03d" keeps leading zeros, so 7 ms is ".007".
        auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count() % 1000;
        std::snprintf(Buffer, sizeof Buffer, ".%03d", static_cast<int>(Ms));
        Out += Buffer;
    }
    return Out + "Z";
}

// Gives the numeric address without the port. A family other than IPv4 and IPv6 leaves the zeroed
// buffer untouched and so gives an empty text.
std::string AddressText(const sockaddr_storage& Address) {
    char Buffer[INET6_ADDRSTRLEN] = {};
    if (Address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(Address).sin_addr, Buffer, sizeof Buffer);
    } else if (Address.ss_family == AF_INET6) {
        const auto& V6 = reinterpret_cast<const sockaddr_in6&>(Address);
        // An IPv6 socket can report an IPv4 peer in mapped form. Its last four bytes, from index
        // 12, are the IPv4 address, so such a peer is shown the same way as on an IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&V6.sin6_addr)) {
            inet_ntop(AF_INET, &V6.sin6_addr.s6_addr[12], Buffer, sizeof Buffer);
        } else {
            inet_ntop(AF_INET6, &V6.sin6_addr, Buffer, sizeof Buffer);
        }
    }
    return Buffer;
}

// Takes the oldest entry of the thread's OpenSSL error queue and empties the rest, so that a later
// failure does not report a leftover of this one.
std::string OpenSSLErrorText() {
    unsigned long Code = ERR_get_error();
    std::string Text = "unknown error";
    if (Code != 0) {
        char Buffer[256];
        ERR_error_string_n(Code, Buffer, sizeof Buffer);
        Text = Buffer;
    }
    ERR_clear_error();
    return Text;
}

using TPayload = std::shared_ptr<const TByteVector>;

// A payload the server sends to one connection: a relayed upload (offered first) or a
// client-list document (sent unannounced). The payload bytes are shared by every recipient.
struct TOutgoingTransfer {
    int32_t ID = 0;
    int32_t DataType = 0;
    std::string FileName;
    std::string Arguments;
    TPayload Payload;
    // Pump sends blocks only once this is set. An offer waits for the client's acceptance, while a
    // client list starts out accepted.
    bool Accepted = false;
    // The first block carries the type, total size, file name and arguments. Later blocks name
    // only the ID.
    bool HeaderSent = false;
    // Payload bytes already put into the output. It runs from 0 to the payload size, and reaching
    // the end finishes the transfer.
    std::size_t Position = 0;
    TClock::time_point OfferedAt{};
    bool IsClientList = false;
};

// A connection moves through these in order up to LoggedIn, and plain TCP skips Handshake. A
// refused answer or user name leads to Closing, from which there is no way back. Being dropped is
// not a phase: Dead is set beside it, and the phase keeps its last value for Sweep.
enum class TPhase : uint8_t { Handshake, LoginName, Answer, UserName, LoggedIn, Closing };
// What the next unread byte belongs to. A block takes a header in Line, its byte count in SizeLine
// and then the bytes in BlockBytes. SkipLine discards the rest of a line that grew too long before
// its end arrived.
enum class TInputMode : uint8_t { Line, SkipLine, SizeLine, BlockBytes };

// One accepted connection: its channel, its client record (whose Context points back here), its
// input framing state, its output queue and the transfers the server sends it. Owned by the
// server's table of connections; used only on the server's thread.
class TServerConnection : public TObject {
public:
    // Key in the table of connections and the number shown in the log. Numbers are not reused
    // while the server object lives.
    uint64_t Serial = 0;
    std::unique_ptr<TServerChannel> Channel;
    std::unique_ptr<TConnectedClient> Client;
    TPhase Phase = TPhase::Handshake;
    // Set on accept, on login and when closing begins, but not between the login steps, so
    // LoginTimeout covers the TLS handshake and all prompts together.
    TClock::time_point PhaseSince{};
    // Set when Probe sends a ping and cleared by the pong. If it is still set at the next probe,
    // the client is dropped.
    bool AwaitingPong = false;

    // Received bytes not consumed yet, and what they are expected to be.
    std::string Input;
    TInputMode Mode = TInputMode::Line;
    // The upload that the current block belongs to. It is looked up again by ID at each step,
    // since the upload can be removed between two steps.
    int32_t BlockID = 0;
    bool BlockKept = false; // the block's bytes go to an upload; otherwise they are dropped
    // Raw bytes of the current block still to come. It has meaning only in the BlockBytes mode.
    int64_t BlockRemaining = 0;
    // The last turn stopped at the read budget, not because the socket ran dry. The loop then
    // polls without waiting and reads again even if poll reports nothing.
    bool ReadAgain = false;

    std::string Output;
    // Bytes at the front of Output that are already written. With 100000 bytes in Output and 16384
    // written, Queued gives 83616. Moving this index is cheaper than erasing after each write.
    std::size_t OutputHead = 0;
    // The half-close is done. It keeps Flush from shutting down the write side twice.
    bool WriteShut = false;

    std::string PendingLogin;
    // Why the name given can't log in, or empty. It is kept until the answer arrives, when the
    // refusal is sent and logged.
    std::string LoginProblem;
    std::string Challenge;

    // Keyed by IDs the server gives out for this connection alone. IDs of the client's own uploads
    // are a separate set, so the same number may stand for one of each.
    std::map<int32_t, TOutgoingTransfer> Outgoing;
    int32_t NextOutgoingID = 1;
    // ID of the transfer that sent the last block. Pump looks for the next one after it.
    int32_t PumpCursor = 0;
    int32_t ClientListID = 0; // the client-list transfer in flight, 0 for none
    // Someone logged in or left since this client's last document was started. It stays set while
    // a document is in flight or the spacing has not passed.
    bool ClientListDirty = false;
    TClock::time_point LastClientList{};
    std::string ListLine; // this client's line in the others' client-list documents

    // Set by Drop. From then on nothing is read, queued or written, and the next Sweep destroys
    // the object.
    bool Dead = false;
    std::string DropReason;

    std::size_t Queued() const { return Output.size() - OutputHead; }
    bool LoggedIn() const { return Phase == TPhase::LoggedIn && !Dead; }

    // A connection that ends between the challenge and the answer still holds the challenge. In
    // the ordinary course ReceiveAnswer has already wiped it.
    ~TServerConnection() override {
        if (!Challenge.empty()) {
            OPENSSL_cleanse(Challenge.data(), Challenge.size());
        }
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------

struct TLinkwellServer::TImpl {
    TImpl(TLinkwellServer& AOwner, TServerOptions AOptions, TAccounts AAccounts)
        : Owner(AOwner), Options(std::move(AOptions)), Accounts(std::move(AAccounts)) {}
    // Run closes the listener itself and sets it to -1, so this closes only one that was opened
    // without a completed run. Connections go first, while the TLS context they were made with
    // still exists.
    ~TImpl() {
        Connections.clear();
        if (Listener >= 0) {
            ::close(Listener);
        }
        if (TLSContext != nullptr) {
            SSL_CTX_free(TLSContext);
        }
    }

    TLinkwellServer& Owner;
    TServerOptions Options;
    TAccounts Accounts;
    SSL_CTX* TLSContext = nullptr;
    int Listener = -1;
    bool Opened = false;
    std::string BoundAddress;
    uint16_t BoundPort = 0;

    std::map<uint64_t, std::unique_ptr<TServerConnection>> Connections; // by accept order
    // Starts at 1 and only grows, so iterating the map visits connections from oldest to newest.
    uint64_t NextSerial = 1;
    std::size_t LoggedInCount = 0;
    // Must change together with LoggedInCount: ReceiveUserName adds a client's ListLine size and
    // Sweep takes the same size off. SendClientLists works out its spacing from both.
    std::size_t ListBytes = 0; // the lines of every logged-in client: one full document
    // Asks for a pass of SendClientLists. It makes the next poll return at once, because it can be
    // set after this turn's pass has already run.
    bool ListsPending = false;
    // When the earliest held-back client list may go out. The maximum value means none is waiting,
    // so it never shortens the poll.
    TClock::time_point NextListDue = TClock::time_point::max();
    TClock::time_point NextPing{};
    TClock::time_point NextHousekeeping{};
    TClock::time_point AcceptPausedUntil{};
    // Shared by all connections. That works because one thread reads, and the bytes are copied to
    // the connection's Input before the next read.
    std::vector<char> ReadBuffer = std::vector<char>(ReadChunk);

    // -- log --------------------------------------------------------------------------------

    void Log(const std::string& Text) const {
        // Quiet wins over the callback: with both set, nothing is reported.
        if (Options.Quiet) {
            return;
        }
        if (Options.OnLog) {
            Options.OnLog(Text);
            return;
        }
        std::fprintf(stderr, "%s %s\n", IsoTimeUTC(true).c_str(), Text.c_str());
    }

    static std::string Who(const TServerConnection& Connection) {
        std::string Text = "#" + std::to_string(Connection.Serial) + " " + Connection.Client->IPAddress;
        // The names appear only after the user name is accepted. Before that the serial number and
        // address identify the connection.
        if (!Connection.Client->UserName.empty()) {
            Text += " " + ForLog(Connection.Client->LoginName, 40) + "/" + ForLog(Connection.Client->UserName, 40);
        }
        return Text;
    }

    // -- setup ------------------------------------------------------------------------------

    void Open() {
        // Run calls this too, so a caller may open first to learn the port and then run. The
        // second call does nothing.
        if (Opened) {
            return;
        }
        // A TLS write to a peer that is gone raises SIGPIPE; plain writes avoid it per call.
        std::signal(SIGPIPE, SIG_IGN);
        // Exactly one of the two being empty is an error. Both empty means plain TCP, which must
        // be a choice and not the result of a forgotten option.
        if (Options.TLSCertFile.empty() != Options.TLSKeyFile.empty()) {
            throw ESocketError("TLS needs both a certificate file and a key file");
        }
        if (Options.MaxTransferBytes < 0 || Options.MaxTransferBytes > INT32_MAX) {
            throw ESocketError("The transfer limit " + std::to_string(Options.MaxTransferBytes) +
                               " lies outside 0 .. 2147483647");
        }
        // Certificate problems come up before the port is taken.
        if (!Options.TLSCertFile.empty()) {
            OpenTLS();
        }

        addrinfo Hints{};
        // AI_NUMERICHOST rules out name lookups, so a host name fails here at once and can't block
        // on DNS. AI_PASSIVE lets an empty node mean the wildcard address.
        Hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
        Hints.ai_socktype = SOCK_STREAM;
        addrinfo* Found = nullptr;
        std::string PortText = std::to_string(Options.Port);
        int Rc = getaddrinfo(Options.ListenAddress.c_str(), PortText.c_str(), &Hints, &Found);
        if (Rc != 0 || Found == nullptr) {
            throw ESocketError("Cannot listen on \"" + Options.ListenAddress + "\": not a numeric IP address (" +
                               gai_strerror(Rc) + ")");
        }
        // Frees the address list on the throwing paths below as well. Only its first entry is
        // used.
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> Guard(Found, &freeaddrinfo);
        std::string Where = Options.ListenAddress + " port " + PortText;
        int Fd = ::socket(Found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (Fd < 0) {
            throw ESocketError("Cannot create a socket for " + Where + ": " + std::strerror(errno));
        }
        // SO_REUSEADDR lets a restarted server bind again while connections of the previous run
        // are still in TIME_WAIT.
        int One = 1;
        ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
        if (::bind(Fd, Found->ai_addr, Found->ai_addrlen) != 0 || ::listen(Fd, SOMAXCONN) != 0) {
            // close may overwrite errno, so the cause of the failure is saved for the message.
            int Saved = errno;
            ::close(Fd);
            throw ESocketError("Cannot listen on " + Where + ": " + std::strerror(Saved));
        }
        // Asks the system for the address actually bound. With port 0 in the options the kernel
        // picks a port, and only this shows which one.
        sockaddr_storage Bound{};
        socklen_t Length = sizeof Bound;
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Bound), &Length);
        BoundPort = ntohs(Bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(Bound).sin6_port
                                                      : reinterpret_cast<sockaddr_in&>(Bound).sin_port);
        BoundAddress = AddressText(Bound);
        Listener = Fd;
        Opened = true;
        Log("listening on " + BoundAddress + " port " + std::to_string(BoundPort) +
            (TLSContext != nullptr ? " (TLS)" : " (plain TCP)"));
    }

    void OpenTLS() {
        ERR_clear_error();
        SSL_CTX* Context = SSL_CTX_new(TLS_server_method());
        if (Context == nullptr) {
            throw ESocketError("Cannot create the TLS context: " + OpenSSLErrorText());
        }
        // Builds the text before freeing the context, then throws, so each check below can rely on
        // the earlier ones having passed.
        auto Fail = [&](const std::string& What) {
            std::string Text = What + ": " + OpenSSLErrorText();
            SSL_CTX_free(Context);
            throw ESocketError(Text);
        };
        if (SSL_CTX_set_min_proto_version(Context, TLS1_2_VERSION) != 1) {
            Fail("Cannot require TLS 1.2");
        }
        if (SSL_CTX_use_certificate_chain_file(Context, Options.TLSCertFile.c_str()) != 1) {
            Fail("Cannot load the TLS certificate \"" + Options.TLSCertFile + "\"");
        }
        if (SSL_CTX_use_PrivateKey_file(Context, Options.TLSKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            Fail("Cannot load the TLS key \"" + Options.TLSKeyFile + "\"");
        }
        // Finds a key and certificate that each load but do not belong together. Otherwise this
        // would show up only in the handshakes.
        if (SSL_CTX_check_private_key(Context) != 1) {
            Fail("The TLS key \"" + Options.TLSKeyFile + "\" does not match the certificate \"" + Options.TLSCertFile +
                 "\"");
        }
        // Flush depends on both modes. Partial writes let it advance by what was sent, and the
        // moving buffer is needed because Output may be reallocated or compacted before a waiting
        // write is tried again.
        SSL_CTX_set_mode(Context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_options(Context, SSL_OP_NO_RENEGOTIATION);
        // Assigned only after all checks pass. Until then the context belongs to this method and
        // Fail frees it.
        TLSContext = Context;
    }

    // -- the loop ---------------------------------------------------------------------------

    void Run() {
        Open();
        auto Now = TClock::now();
        NextPing = Now + Options.PingInterval;
        // With a ping interval below one second, housekeeping runs at that shorter pace.
        NextHousekeeping = Now + std::min<TClock::duration>(HousekeepingPeriod, Options.PingInterval);
        std::vector<pollfd> Fds;
        std::vector<TServerConnection*> FdOwners;
        while (!Owner.FStopRequested.load()) {
            Fds.clear();
            FdOwners.clear();
            // The order of the entries matters below: index 0 is the wake-up pipe, index 1 is the
            // listener if it is polled, and connections start at First, in step with FdOwners.
            Fds.push_back({Owner.FWakeRead, POLLIN, 0});
            // During an accept pause the listener is left out. The pending connection keeps it
            // readable, so polling it would return at once again and again.
            bool ListenerPolled = TClock::now() >= AcceptPausedUntil;
            if (ListenerPolled) {
                Fds.push_back({Listener, POLLIN, 0});
            }
            std::size_t First = Fds.size();
            bool Immediate = ListsPending;
            for (auto& [Serial, Connection] : Connections) {
                short Events = POLLIN;
                // Writable is also the signal to produce the next blocks of a transfer.
                bool Writing = Connection->Phase != TPhase::Handshake &&
                               (Connection->Queued() > 0 || HasBlocksToSend(*Connection));
                // A channel may need to send during the handshake or a read, even with no output
                // queued. Without POLLOUT for that case it could wait forever.
                if (Writing || Connection->Channel->WantsWritable()) {
                    Events |= POLLOUT;
                }
                Fds.push_back({Connection->Channel->Socket(), Events, 0});
                // The raw pointers stay valid through this turn's event loop: connections accepted
                // meanwhile are only added to the map, and dropped ones are not erased before
                // Sweep.
                FdOwners.push_back(Connection.get());
                Immediate = Immediate || Connection->ReadAgain;
            }

            int Timeout = Immediate ? 0 : TimeoutUntilNextEvent(ListenerPolled);
            int Ready = ::poll(Fds.data(), Fds.size(), Timeout);
            // A signal is no failure. The turn goes on with Ready at -1, for which all revents are
            // ignored, and the timers still run.
            if (Ready < 0 && errno != EINTR) {
                Log(std::string("poll failed: ") + std::strerror(errno));
                break;
            }
            if (Ready > 0 && (Fds[0].revents & POLLIN) != 0) {
                // Empties the pipe, so that several wake-ups count as one. The read end is
                // non-blocking, which is what ends this loop.
                char Drain[64];
                while (::read(Owner.FWakeRead, Drain, sizeof Drain) > 0) {
                }
            }
            if (Owner.FStopRequested.load()) {
                break;
            }
            if (ListenerPolled && Ready > 0 && Fds[1].revents != 0) {
                AcceptNew();
            }
            for (std::size_t I = First; I < Fds.size(); ++I) {
                TServerConnection& Connection = *FdOwners[I - First];
                short Revents = Ready > 0 ? Fds[I].revents : 0;
                if (Revents == 0 && !Connection.ReadAgain) {
                    continue;
                }
                // In the handshake any event, readable or writable, just moves the handshake on.
                // Flush would return without writing.
                if (Connection.Phase == TPhase::Handshake) {
                    HandleReadable(Connection);
                    continue;
                }
                // Errors and hang-ups also go through the read path, where the channel reports a
                // close or a failure and Drop gets a reason.
                if ((Revents & (POLLIN | POLLERR | POLLHUP)) != 0 || Connection.ReadAgain) {
                    HandleReadable(Connection);
                }
                if ((Revents & POLLOUT) != 0 && Connection.Channel->WantsWritable()) {
                    // A TLS read that had to send first (a key update) waits for this.
                    HandleReadable(Connection);
                }
                if ((Revents & POLLOUT) != 0 && !Connection.Dead) {
                    Flush(Connection);
                }
            }

            Now = TClock::now();
            if (Now >= NextHousekeeping) {
                Housekeeping(Now);
                NextHousekeeping = Now + std::min<TClock::duration>(HousekeepingPeriod, Options.PingInterval);
            }
            if (Now >= NextPing) {
                Probe();
                NextPing = Now + Options.PingInterval;
            }
            // Dead connections go before the lists are built. Their removal marks the other
            // clients' views as outdated, so the new documents can leave in this same turn.
            Sweep();
            SendClientLists(Now);
            // Covers all connections and not just those poll reported: input from one client can
            // queue chat lines or offers for others, and these should not wait for another poll.
            for (auto& [Serial, Connection] : Connections) {
                PumpAndFlush(*Connection);
            }
            // Clears away what failed while pumping. If a logged-in client was among them,
            // ListsPending makes the next turn start at once.
            Sweep();
        }
        Log("shutting down; closing " + std::to_string(Connections.size()) + " connection(s)");
        // Destroys the connections directly, without writing the rest of their output. The
        // counters are reset by hand because Sweep, which normally keeps them, is not involved.
        Connections.clear();
        LoggedInCount = 0;
        ListBytes = 0;
        PublishCounts();
        ::close(Listener);
        Listener = -1;
        Opened = false;
    }

    int TimeoutUntilNextEvent(bool ListenerPolled) const {
        auto Now = TClock::now();
        auto Next = std::min({NextPing, NextHousekeeping, NextListDue});
        if (!ListenerPolled) {
            // The listener is not in the poll set during a pause, so the end of the pause has to
            // wake the loop.
            Next = std::min(Next, AcceptPausedUntil);
        }
        if (Next <= Now) {
            return 0;
        }
        // The cast rounds down, so 0.4 ms would become a timeout of 0 and the loop would spin
        // until the event. Adding 1 makes it wake just after the event. The cap of 60000 keeps the
        // value within an int.
        auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Next - Now).count() + 1;
        return static_cast<int>(std::min<int64_t>(Ms, 60000));
    }

    // Copies the counts to the owner's atomics for callers on other threads, which must not touch
    // the map itself.
    void PublishCounts() {
        Owner.FConnectionCount.store(Connections.size());
        Owner.FLoggedInCount.store(LoggedInCount);
    }

    void AcceptNew() {
        for (int I = 0; I < AcceptsPerTurn; ++I) {
            sockaddr_storage Address{};
            socklen_t Length = sizeof Address;
            int Fd = ::accept4(Listener, reinterpret_cast<sockaddr*>(&Address), &Length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (Fd < 0) {
                // These concern one interrupted call or one connection that died in the backlog,
                // so the next attempt may succeed. With an empty backlog the error is none of
                // those listed, and the loop ends.
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
                    continue;
                }
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The pending connection stays in the backlog; listening again at once would
                    // spin, so pause briefly.
                    Log(std::string("cannot accept a connection: ") + std::strerror(errno) + "; pausing accepts");
                    AcceptPausedUntil = TClock::now() + 100ms;
                }
                break;
            }
            // Turns off Nagle's algorithm, so that short lines such as prompts and chat are not
            // held back to be merged.
            int One = 1;
            ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
            auto Connection = std::make_unique<TServerConnection>();
            Connection->Serial = NextSerial++;
            Connection->Channel = std::make_unique<TServerChannel>(Fd, TLSContext);
            Connection->Client = std::make_unique<TConnectedClient>();
            // The record points back at its connection. The object stays at the same address when
            // the unique_ptr moves into the map below, so the pointer remains good.
            Connection->Client->Context = Connection.get();
            Connection->Client->IPAddress = AddressText(Address);
            Connection->PhaseSince = TClock::now();
            Log(Who(*Connection) + " connected" + (TLSContext != nullptr ? " (TLS)" : ""));
            // On plain TCP the prompts can be queued now. With TLS the phase stays Handshake, and
            // HandleReadable starts the login when the handshake is done.
            if (TLSContext == nullptr) {
                StartLogin(*Connection);
            }
            Connections.emplace(Connection->Serial, std::move(Connection));
        }
        PublishCounts();
    }

    // PhaseSince is deliberately left alone here, so a slow TLS handshake uses up part of the
    // login time.
    void StartLogin(TServerConnection& Connection) {
        Connection.Phase = TPhase::LoginName;
        QueueLine(Connection, Options.Greeting);
        QueueLine(Connection, protocol::LoginNamePrompt);
    }

    // -- output -----------------------------------------------------------------------------

    void Queue(TServerConnection& Connection, std::string_view Bytes) {
        if (Connection.Dead) {
            return;
        }
        // The limit is tested after appending, and going over it drops the client. A caller must
        // therefore expect the connection to be dead, with its Outgoing map emptied, after any
        // call that queues.
        Connection.Output.append(Bytes);
        if (Connection.Queued() > Options.MaxQueuedOutput) {
            Drop(Connection,
                 "output queue over " + std::to_string(Options.MaxQueuedOutput) + " bytes (the client does not read)");
        }
    }

    void QueueLine(TServerConnection& Connection, std::string_view Line) {
        std::string Bytes;
        Bytes.reserve(Line.size() + 2);
        Bytes.append(Line);
        Bytes.append("\r\n");
        Queue(Connection, Bytes);
    }

    // Writes until the output is empty or the socket takes no more. What is left stays queued, and
    // the loop then polls for POLLOUT.
    void Flush(TServerConnection& Connection) {
        if (Connection.Phase == TPhase::Handshake) {
            return;
        }
        while (!Connection.Dead && Connection.Queued() > 0) {
            std::size_t Count = Connection.Queued();
            if (Connection.Channel->IsTLS()) {
                // A TLS write that has to wait must be offered the same bytes again; a fixed
                // chunk (or the whole rest, which only grows) keeps that true.
                Count = std::min<std::size_t>(Count, 16384);
            }
            std::size_t Written = 0;
            TIOResult Result =
                Connection.Channel->Write(Connection.Output.data() + Connection.OutputHead, Count, Written);
            if (Result == TIOResult::Done) {
                Connection.OutputHead += Written;
                continue;
            }
            // Any other result means the write has to wait, so the connection is kept and the loop
            // just ends.
            if (Result == TIOResult::Closed) {
                Drop(Connection, "connection closed by the client");
            } else if (Result == TIOResult::Failed) {
                Drop(Connection, Connection.Channel->LastError());
            }
            break;
        }
        // An empty queue resets cheaply. Otherwise the sent part is cut off only once it exceeds 1
        // MiB, since erasing moves all the remaining bytes.
        if (Connection.OutputHead == Connection.Output.size()) {
            Connection.Output.clear();
            Connection.OutputHead = 0;
        } else if (Connection.OutputHead > 1024 * 1024) {
            Connection.Output.erase(0, Connection.OutputHead);
            Connection.OutputHead = 0;
        }
        if (!Connection.Dead && Connection.Phase == TPhase::Closing && Connection.Queued() == 0 &&
            !Connection.WriteShut) {
            // Half-close and keep reading until the client closes: closing with unread input
            // would reset the connection and could destroy the rejection line in flight.
            Connection.Channel->ShutdownWrite();
            Connection.WriteShut = true;
        }
    }

    // To be called after the rejection line is queued: Flush sends that line and then shuts the
    // write side. PhaseSince now starts the linger time, and later input is read but thrown away.
    void BeginClose(TServerConnection& Connection) {
        Connection.Phase = TPhase::Closing;
        Connection.PhaseSince = TClock::now();
        Connection.Mode = TInputMode::Line;
    }

    // Only marks the connection, so it may be called while iterating over Connections. The first
    // reason is kept. Phase is not changed, because Sweep reads it to learn whether the client was
    // counted as logged in.
    void Drop(TServerConnection& Connection, std::string Reason) {
        if (Connection.Dead) {
            return;
        }
        Connection.Dead = true;
        Connection.DropReason = std::move(Reason);
        // Unsent output is given up. Clearing Outgoing also releases this connection's share of
        // the payloads.
        Connection.Output.clear();
        Connection.OutputHead = 0;
        Connection.Outgoing.clear();
    }

    // The only place in the running loop where connections are destroyed. Call it only when no
    // reference to a connection is in use.
    void Sweep() {
        bool Changed = false;
        for (auto It = Connections.begin(); It != Connections.end();) {
            TServerConnection& Connection = *It->second;
            if (!Connection.Dead) {
                ++It;
                continue;
            }
            // The phase and the line size are read before the erase, which destroys the connection
            // they come from.
            bool WasLoggedIn = Connection.Phase == TPhase::LoggedIn;
            std::size_t LineBytes = Connection.ListLine.size();
            Log(Who(Connection) + " disconnected: " + Connection.DropReason);
            It = Connections.erase(It);
            Changed = true;
            if (WasLoggedIn) {
                --LoggedInCount;
                ListBytes -= LineBytes;
                // Called after the erase, so it marks only those who remain. It changes flags and
                // not the map, so the iterator stays valid.
                PresenceChanged();
            }
        }
        if (Changed) {
            PublishCounts();
        }
    }

    // -- input ------------------------------------------------------------------------------

    void HandleReadable(TServerConnection& Connection) {
        if (Connection.Dead) {
            return;
        }
        if (Connection.Phase == TPhase::Handshake) {
            std::string Error;
            TIOResult Result = Connection.Channel->Handshake(Error);
            if (Result == TIOResult::Failed) {
                Drop(Connection, "TLS handshake failed: " + Error);
                return;
            }
            // The handshake needs more traffic. The connection stays in its phase until poll
            // reports the next event.
            if (Result != TIOResult::Done) {
                return;
            }
            // Reading continues below in the same call, since the client may have sent its first
            // bytes along with the end of the handshake.
            StartLogin(Connection);
        }
        Connection.ReadAgain = false;
        std::size_t Budget = ReadBudgetPerTurn;
        while (!Connection.Dead) {
            if (Budget == 0) {
                // The loop calls again next turn. It can't leave that to poll, because a TLS layer
                // may already hold decrypted bytes that the socket no longer shows.
                Connection.ReadAgain = true;
                break;
            }
            std::size_t Got = 0;
            TIOResult Result = Connection.Channel->Read(ReadBuffer.data(), std::min(ReadBuffer.size(), Budget), Got);
            if (Result == TIOResult::Done) {
                Budget -= Got;
                // In Closing the bytes are read only to keep the receive side empty, so they are
                // not stored.
                if (Connection.Phase != TPhase::Closing) {
                    Connection.Input.append(ReadBuffer.data(), Got);
                    ProcessInput(Connection);
                }
                continue;
            }
            if (Result == TIOResult::Closed) {
                Drop(Connection, Connection.Phase == TPhase::Closing ? "closed after the login was refused"
                                                                     : "connection closed by the client");
            } else if (Result == TIOResult::Failed) {
                Drop(Connection, Connection.Channel->LastError());
            }
            break;
        }
    }

    // Cuts the input into lines and block bytes and acts on each.
    void ProcessInput(TServerConnection& Connection) {
        // Runs until the input is used up or a line is incomplete. Pos marks what is consumed, and
        // the erase at the end removes it in one move. Lines are passed on as views into Input, so
        // a handler must not change Input.
        std::string& In = Connection.Input;
        std::size_t Pos = 0;
        bool Waiting = false;
        while (!Waiting && !Connection.Dead && Connection.Phase != TPhase::Closing && Pos < In.size()) {
            switch (Connection.Mode) {
            case TInputMode::BlockBytes: {
                // Takes what has arrived, up to the end of the block. With 10 bytes outstanding
                // and 4 in the input, it takes 4, leaves 6 and stays in this mode for the next
                // read.
                auto Count = static_cast<std::size_t>(
                    std::min<int64_t>(Connection.BlockRemaining, static_cast<int64_t>(In.size() - Pos)));
                if (Connection.BlockKept) {
                    StoreBlockBytes(Connection, In.data() + Pos, Count);
                }
                // The bytes are passed over even if nobody keeps them. Otherwise the contents of a
                // refused block would be read as protocol lines.
                Pos += Count;
                Connection.BlockRemaining -= static_cast<int64_t>(Count);
                if (Connection.BlockRemaining == 0) {
                    // The mode is reset before FinishBlock, so that the byte after the block is
                    // taken as the start of a line.
                    Connection.Mode = TInputMode::Line;
                    FinishBlock(Connection);
                }
                break;
            }
            case TInputMode::SkipLine: {
                std::size_t Lf = In.find('\n', Pos);
                if (Lf == std::string::npos) {
                    Pos = In.size();
                } else {
                    Pos = Lf + 1;
                    Connection.Mode = TInputMode::Line;
                }
                break;
            }
            case TInputMode::Line:
            case TInputMode::SizeLine: {
                std::size_t Lf = In.find('\n', Pos);
                if (Lf == std::string::npos) {
                    // Without this limit a peer that never sends a line feed could grow Input
                    // without end. The limit includes a trailing carriage return, as does the test
                    // for complete lines below.
                    if (In.size() - Pos > MaxLineLength) {
                        LineTooLong(Connection);
                        // The line's end has not arrived, so the rest must be skipped when it
                        // comes. For a size line LineTooLong has already dropped the connection.
                        if (Connection.Mode == TInputMode::Line) {
                            Connection.Mode = TInputMode::SkipLine;
                        }
                        Pos = In.size();
                    }
                    Waiting = true;
                    break;
                }
                std::string_view Line(In.data() + Pos, Lf - Pos);
                Pos = Lf + 1;
                // Here the whole line is present and Pos is already past it, so the mode stays as
                // it is and the next line is read normally.
                if (Line.size() > MaxLineLength) {
                    LineTooLong(Connection);
                    break;
                }
                if (!Line.empty() && Line.back() == '\r') {
                    Line.remove_suffix(1);
                }
                if (Connection.Mode == TInputMode::SizeLine) {
                    HandleSizeLine(Connection, Line);
                } else {
                    HandleLine(Connection, Line);
                }
                break;
            }
            }
        }
        In.erase(0, std::min(Pos, In.size()));
    }

    // A long ordinary line can be skipped, since the next line feed ends it. A long size line
    // can't: without the count nobody knows where the block's raw bytes end.
    void LineTooLong(TServerConnection& Connection) {
        if (Connection.Mode == TInputMode::SizeLine) {
            Drop(Connection, "block size line longer than " + std::to_string(MaxLineLength) + " bytes");
            return;
        }
        Log(Who(Connection) + ": skipped a line longer than " + std::to_string(MaxLineLength) + " bytes");
    }

    void HandleLine(TServerConnection& Connection, std::string_view Line) {
        std::string_view Stripped = protocol::Strip(Line);
        switch (Connection.Phase) {
        case TPhase::LoginName:
            ReceiveLoginName(Connection, Stripped);
            break;
        case TPhase::Answer:
            ReceiveAnswer(Connection, Stripped);
            break;
        case TPhase::UserName:
            ReceiveUserName(Connection, Stripped);
            break;
        case TPhase::LoggedIn:
            Dispatch(Connection, Stripped);
            break;
        default:
            break;
        }
    }

    // -- login ------------------------------------------------------------------------------

    void ReceiveLoginName(TServerConnection& Connection, std::string_view Login) {
        // A refused name still gets a challenge and a verdict after the answer, so the client
        // sees the ordinary rejection and a prober cannot tell names apart.
        Connection.PendingLogin = std::string(Login);
        // The problem is only remembered here. Whatever it is, the exchange goes on and the
        // refusal comes in ReceiveAnswer.
        Connection.LoginProblem = NameProblem(Login);
        if (!Connection.LoginProblem.empty()) {
            Connection.LoginProblem = "login name " + Connection.LoginProblem;
        } else if (Accounts.PasswordFor(Login) == nullptr) {
            Connection.LoginProblem = "unknown login name";
        }
        try {
            Connection.Challenge = NewChallenge();
        } catch (const ELinkwellError& Error) {
            Drop(Connection, Error.what());
            return;
        }
        QueueLine(Connection, Connection.Challenge);
        Connection.Phase = TPhase::Answer;
    }

    void ReceiveAnswer(TServerConnection& Connection, std::string_view Answer) {
        const std::string* Password =
            Connection.LoginProblem.empty() ? Accounts.PasswordFor(Connection.PendingLogin) : nullptr;
        // The same digests are computed for an unknown name, so the answer's timing tells nothing.
        std::string Text = Connection.Challenge + (Password != nullptr ? *Password : std::string("\x01"));
        std::string Md5 = HashMD5Hex(Text);
        std::string Sha512 = HashSHA512Hex(Text);
        bool Match = ConstantTimeEqual(Answer, Md5);
        // The call stands to the left of ||, so the second comparison runs even if the first one
        // matched.
        Match = ConstantTimeEqual(Answer, Sha512) || Match;
        // Text holds the password in the clear, so it is overwritten before its memory is
        // released. The challenge is wiped too, which makes it good for one answer only.
        OPENSSL_cleanse(Text.data(), Text.size());
        OPENSSL_cleanse(Connection.Challenge.data(), Connection.Challenge.size());
        Connection.Challenge.clear();
        if (Password == nullptr || !Match) {
            std::string Reason = Connection.LoginProblem.empty() ? "wrong answer" : Connection.LoginProblem;
            Log(Who(Connection) + ": login \"" + ForLog(Connection.PendingLogin) + "\" refused: " + Reason);
            QueueLine(Connection, LoginRejected);
            BeginClose(Connection);
            return;
        }
        // The login name enters the client record only after it is proven. Until then it exists
        // only as PendingLogin.
        Connection.Client->LoginName = Connection.PendingLogin;
        QueueLine(Connection, protocol::LoginOK);
        QueueLine(Connection, protocol::UserNamePrompt);
        Connection.Phase = TPhase::UserName;
    }

    void ReceiveUserName(TServerConnection& Connection, std::string_view User) {
        std::string Problem = NameProblem(User);
        if (!Problem.empty()) {
            Log(Who(Connection) + ": user name \"" + ForLog(User) + "\" of login \"" +
                ForLog(Connection.Client->LoginName) + "\" refused: it " + Problem);
            QueueLine(Connection, UserNameRejected);
            BeginClose(Connection);
            return;
        }
        TConnectedClient& Client = *Connection.Client;
        Client.UserName = std::string(User);
        QueueLine(Connection, protocol::LoginOK);
        // The phase must change before PresenceChanged below, which marks logged-in clients only.
        // That is how the newcomer itself gets its first list.
        Connection.Phase = TPhase::LoggedIn;
        Connection.PhaseSince = TClock::now();
        Connection.AwaitingPong = false;
        // Built once, since none of its fields change after login, and then copied into the other
        // clients' documents. Sweep subtracts exactly this size, so the line must not be altered
        // later.
        Connection.ListLine = GUIDToString(Client.ID) + ",LOGINNAME=" + Client.LoginName +
                              ",USERNAME=" + Client.UserName + ",IPADDRESS=" + Client.IPAddress + "\r\n";
        ++LoggedInCount;
        ListBytes += Connection.ListLine.size();
        PublishCounts();
        Log(Who(Connection) + " logged in as " + GUIDToString(Client.ID));
        PresenceChanged();
    }

    // -- logged-in lines --------------------------------------------------------------------

    void Dispatch(TServerConnection& Connection, std::string_view Stripped) {
        if (Stripped.empty()) {
            return;
        }
        // Ping and pong are whole lines without an ID, so they are tested before the line is
        // split.
        if (protocol::SameText(Stripped, protocol::Pong)) {
            Connection.AwaitingPong = false;
            return;
        }
        if (protocol::IsPing(Stripped)) {
            QueueLine(Connection, protocol::Pong);
            return;
        }
        std::vector<std::string> Items = protocol::SplitItems(Stripped);
        // A message starts with its ID and its code. Shorter lines and unknown codes are ignored
        // without a reply.
        if (Items.size() < 2) {
            return;
        }
        const std::string& Code = Items[1];
        if (protocol::SameText(Code, protocol::CodeChat)) {
            Chat(Connection, Stripped);
        } else if (protocol::SameText(Code, protocol::CodeCommand)) {
            Command(Connection, Stripped, Items);
        } else if (protocol::SameText(Code, protocol::CodeOffer)) {
            Offer(Connection, Stripped, Items);
        } else if (protocol::SameText(Code, protocol::CodeBlock)) {
            BlockHeader(Connection, Stripped, Items);
        } else if (protocol::SameText(Code, protocol::CodeOK) && Items.size() >= 3 &&
                   protocol::SameText(Items[2], protocol::CodeAccept)) {
            Acceptance(Connection, Items);
        } else if (protocol::SameText(Code, protocol::CodeCancel)) {
            Cancel(Connection, Items);
        }
    }

    void Chat(TServerConnection& Connection, std::string_view Stripped) {
        // The name in front comes from the server's record and not from the line, so a sender
        // can't choose another one.
        std::string Line = protocol::FormatChat(Connection.Client->UserName + ": " + protocol::CutChatText(Stripped));
        std::size_t Count = 0;
        for (auto& [Serial, Other] : Connections) {
            // The sender gets no copy. Dead connections may still be in the table before the next
            // Sweep, and LoggedIn leaves them out.
            if (Other.get() != &Connection && Other->LoggedIn()) {
                QueueLine(*Other, Line);
                ++Count;
            }
        }
        Log(Who(Connection) + ": chat line relayed to " + std::to_string(Count) + " client(s)");
    }

    void Command(TServerConnection& Connection, std::string_view Stripped, const std::vector<std::string>& Items) {
        int32_t ID = protocol::ReadInt32(Items[0], 0);
        // The ID of the request is returned in each reply, errors included, so the client can
        // match the two.
        if (Items.size() < 3) {
            QueueLine(Connection, protocol::FormatCommand(ID, "error", "missing command name"));
            return;
        }
        const std::string& Name = Items[2];
        std::string Reply;
        if (protocol::SameText(Name, "who")) {
            std::string Names;
            for (auto& [Serial, Other] : Connections) {
                // The asker is included here, unlike in the client-list document, which leaves out
                // its recipient.
                if (Other->LoggedIn()) {
                    Names += (Names.empty() ? "" : ", ") + Other->Client->UserName;
                }
            }
            Reply = protocol::FormatCommand(ID, "who", Names);
        } else if (protocol::SameText(Name, "echo")) {
            Reply = protocol::FormatCommand(ID, "echo", protocol::CutCommandArguments(Stripped, Name));
        } else if (protocol::SameText(Name, "time")) {
            Reply = protocol::FormatCommand(ID, "time", IsoTimeUTC(false));
        } else {
            Reply = protocol::FormatCommand(ID, "error", "unknown command: " + Name);
        }
        QueueLine(Connection, Reply);
        Log(Who(Connection) + ": command \"" + ForLog(Name, 40) + "\" (ID " + std::to_string(ID) + ") answered");
    }

    // Why an upload of Total bytes cannot be opened for Connection, or empty.
    std::string UploadProblem(TServerConnection& Connection, int64_t Total) const {
        // The callers pass -1 when the size field can't be read, so that case ends up here.
        if (Total < 0) {
            return "no valid size";
        }
        if (Total > Options.MaxTransferBytes) {
            return std::to_string(Total) + " bytes exceed the limit of " + std::to_string(Options.MaxTransferBytes);
        }
        // The callers hold the list's lock, so the count can't change between this test and adding
        // the upload.
        if (static_cast<std::size_t>(Connection.Client->DownloadList->Count()) >= Options.MaxUploadsPerClient) {
            return "too many uploads open at once";
        }
        return {};
    }

    // Opens an upload from Connection in its client record's download list.
    void OpenUpload(TServerConnection& Connection, int32_t ID, int32_t DataType, int64_t Total,
                    std::string_view Stripped) {
        // The caller must hold the list's lock and have checked the size. The in-memory kind is
        // needed because Relay takes the bytes out of a memory stream.
        auto Upload = std::make_unique<TMessageBinaryMemory>();
        Upload->ID = ID;
        Upload->DataType = DataType;
        protocol::TQuotedFields Fields = protocol::CutFileNameAndArguments(Stripped);
        Upload->FileName = std::move(Fields.FileName);
        Upload->Arguments = std::move(Fields.Arguments);
        Upload->TotalSize = Total;
        Upload->DoTransfer = true;
        // Starts the idle time. FinishBlock renews it with each block, and ExpireTransfers
        // compares against it.
        Upload->LastTouchTime = Now();
        Connection.Client->DownloadList->Add(std::move(Upload));
    }

    void Offer(TServerConnection& Connection, std::string_view Stripped, const std::vector<std::string>& Items) {
        int32_t ID = protocol::ReadInt32(Items[0], 0);
        if (Items.size() < 4) {
            return;
        }
        int64_t Total = protocol::ReadInt64(Items[3], -1);
        TDownloadList& Uploads = *Connection.Client->DownloadList;
        std::lock_guard Guard(Uploads);
        // A second offer with an open ID is ignored and not cancelled, because a cancel line
        // carries only the ID and would also hit the upload in progress.
        if (Uploads.Find(ID) >= 0) {
            Log(Who(Connection) + ": offer " + std::to_string(ID) + " ignored: that ID is already uploading");
            return;
        }
        std::string Problem = UploadProblem(Connection, Total);
        if (!Problem.empty()) {
            QueueLine(Connection, protocol::FormatCancel(ID));
            Log(Who(Connection) + ": offer " + std::to_string(ID) + " cancelled: " + Problem);
            return;
        }
        OpenUpload(Connection, ID, protocol::ReadInt32(Items[2], 0), Total, Stripped);
        QueueLine(Connection, protocol::FormatAcceptance(ID));
        Log(Who(Connection) + ": offer " + std::to_string(ID) + " of " + std::to_string(Total) + " bytes accepted");
    }

    void BlockHeader(TServerConnection& Connection, std::string_view Stripped, const std::vector<std::string>& Items) {
        int32_t ID = protocol::ReadInt32(Items[0], -1);
        Connection.BlockID = ID;
        Connection.BlockKept = false;
        // Set before any return below: a size line and raw bytes follow each block header, also
        // when the block is refused, and they must be consumed to stay in step with the stream.
        Connection.Mode = TInputMode::SizeLine;
        TDownloadList& Uploads = *Connection.Client->DownloadList;
        std::lock_guard Guard(Uploads);
        if (Uploads.Find(ID) >= 0) {
            Connection.BlockKept = true;
            return;
        }
        // A short header names only the ID, so without an open upload there is no total size to
        // start one with.
        if (Items.size() < 4) {
            return; // a block of a transfer that is not open (for example one cancelled): dropped
        }
        int64_t Total = protocol::ReadInt64(Items[3], -1);
        std::string Problem = UploadProblem(Connection, Total);
        if (!Problem.empty()) {
            QueueLine(Connection, protocol::FormatCancel(ID));
            Log(Who(Connection) + ": upload " + std::to_string(ID) + " cancelled: " + Problem);
            return;
        }
        // A full first header may open an upload without a prior offer. It passes the same checks
        // as an offer, but no acceptance is sent, since the data is already coming.
        OpenUpload(Connection, ID, protocol::ReadInt32(Items[2], -1), Total, Stripped);
        Connection.BlockKept = true;
        Log(Who(Connection) + ": unannounced upload " + std::to_string(ID) + " of " + std::to_string(Total) +
            " bytes started");
    }

    void HandleSizeLine(TServerConnection& Connection, std::string_view Line) {
        std::string_view Stripped = protocol::Strip(Line);
        int64_t Size = protocol::ReadInt64(Stripped, -1);
        if (Size < 0 || Size > Options.MaxTransferBytes) {
            // The count of raw bytes that follow is unknown, so the stream cannot be followed.
            Drop(Connection, "invalid block size line \"" + ForLog(Stripped, 40) + "\"");
            return;
        }
        if (Connection.BlockKept) {
            TDownloadList& Uploads = *Connection.Client->DownloadList;
            std::lock_guard Guard(Uploads);
            int32_t Index = Uploads.Find(Connection.BlockID);
            // The upload may have expired between the header and this line, since ExpireTransfers
            // spares only one that is in the BlockBytes mode.
            if (Index < 0) {
                Connection.BlockKept = false;
            } else if (Uploads.Items(Index)->Data->Size() + Size > Uploads.Items(Index)->TotalSize) {
                Uploads.Delete(Index);
                Connection.BlockKept = false;
                QueueLine(Connection, protocol::FormatCancel(Connection.BlockID));
                Log(Who(Connection) + ": upload " + std::to_string(Connection.BlockID) +
                    " cancelled: a block runs past its announced size");
            }
        }
        Connection.BlockRemaining = Size;
        Connection.Mode = TInputMode::BlockBytes;
        // No bytes follow, so the block is finished here and need not wait for more input. This is
        // also how an upload with a total size of 0 completes.
        if (Size == 0) {
            Connection.Mode = TInputMode::Line;
            FinishBlock(Connection);
        }
    }

    void StoreBlockBytes(TServerConnection& Connection, const char* Bytes, std::size_t Count) {
        TDownloadList& Uploads = *Connection.Client->DownloadList;
        std::lock_guard Guard(Uploads);
        int32_t Index = Uploads.Find(Connection.BlockID);
        if (Index < 0) {
            Connection.BlockKept = false;
            return;
        }
        Uploads.Items(Index)->Data->Write(Bytes, Count);
    }

    void FinishBlock(TServerConnection& Connection) {
        if (!Connection.BlockKept) {
            return;
        }
        // Takes ownership of the finished upload, so that the list's lock can be released before
        // Relay queues output for other connections.
        std::unique_ptr<TMessageBinary> Done;
        {
            TDownloadList& Uploads = *Connection.Client->DownloadList;
            std::lock_guard Guard(Uploads);
            int32_t Index = Uploads.Find(Connection.BlockID);
            if (Index < 0) {
                return;
            }
            TMessageBinary* Upload = Uploads.Items(Index);
            Upload->LastTouchTime = Now();
            // More blocks are to come. The size can't exceed the total, since HandleSizeLine
            // refuses a block that would go past it.
            if (Upload->Data->Size() != Upload->TotalSize) {
                return;
            }
            Done = Uploads.Delete(Index);
        }
        Relay(Connection, *Done);
    }

    // Offers a completed upload to every other logged-in client.
    void Relay(TServerConnection& Sender, TMessageBinary& Upload) {
        auto* Memory = dynamic_cast<TMemoryStream*>(Upload.Data.get());
        if (Memory == nullptr) {
            return;
        }
        // The bytes are taken over from the stream, and all recipients then share this one
        // read-only copy. It is freed when the last transfer using it ends.
        auto Payload = std::make_shared<const TByteVector>(Memory->TakeBytes());
        Upload.Data.reset();
        std::size_t Count = 0;
        for (auto& [Serial, Other] : Connections) {
            if (Other.get() == &Sender || !Other->LoggedIn()) {
                continue;
            }
            TOutgoingTransfer Transfer;
            // Each recipient has its own numbering, so the same upload can carry a different ID
            // for each of them. The sender's ID is not passed on.
            Transfer.ID = NewOutgoingID(*Other);
            Transfer.DataType = Upload.DataType;
            Transfer.FileName = Upload.FileName;
            Transfer.Arguments = Upload.Arguments;
            Transfer.Payload = Payload;
            Transfer.OfferedAt = TClock::now();
            QueueLine(*Other, protocol::FormatOfferWithStart(Transfer.ID, Transfer.DataType,
                                                             static_cast<int64_t>(Payload->size()), 0,
                                                             Transfer.FileName, Transfer.Arguments));
            // Queuing the offer may have dropped the recipient for too much output. A dead
            // connection must not receive new transfers.
            if (!Other->Dead) {
                Other->Outgoing.emplace(Transfer.ID, std::move(Transfer));
                ++Count;
            }
        }
        Log(Who(Sender) + ": upload " + std::to_string(Upload.ID) + " \"" + ForLog(Upload.FileName) + "\" (" +
            std::to_string(Payload->size()) + " bytes) complete; offered to " + std::to_string(Count) + " client(s)");
    }

    static int32_t NewOutgoingID(TServerConnection& Connection) {
        int32_t ID = 0;
        do {
            ID = Connection.NextOutgoingID;
            // After INT32_MAX the numbering returns to 1, not 0, because ClientListID uses 0 for
            // no transfer. After such a wrap, IDs still in use are passed over.
            Connection.NextOutgoingID = ID == INT32_MAX ? 1 : ID + 1;
        } while (Connection.Outgoing.count(ID) != 0);
        return ID;
    }

    void Acceptance(TServerConnection& Connection, const std::vector<std::string>& Items) {
        int32_t ID = protocol::ReadInt32(Items[0], 0);
        auto It = Connection.Outgoing.find(ID);
        // Only a waiting offer is affected, so a repeated acceptance or an unknown ID does
        // nothing. PumpAndFlush starts sending later in the same turn.
        if (It != Connection.Outgoing.end() && !It->second.Accepted) {
            It->second.Accepted = true;
            Log(Who(Connection) + ": accepted transfer " + std::to_string(ID));
        }
    }

    void Cancel(TServerConnection& Connection, const std::vector<std::string>& Items) {
        int32_t ID = protocol::ReadInt32(Items[0], 0);
        {
            TDownloadList& Uploads = *Connection.Client->DownloadList;
            std::lock_guard Guard(Uploads);
            // Uploads are searched first. Since the two sets of IDs are independent, a number open
            // in both ends the upload and leaves the outgoing transfer running.
            int32_t Index = Uploads.Find(ID);
            if (Index >= 0) {
                Uploads.Delete(Index);
                Log(Who(Connection) + ": cancelled upload " + std::to_string(ID));
                return;
            }
        }
        auto It = Connection.Outgoing.find(ID);
        if (It != Connection.Outgoing.end()) {
            EndOutgoing(Connection, It);
            Log(Who(Connection) + ": cancelled transfer " + std::to_string(ID));
        }
    }

    std::map<int32_t, TOutgoingTransfer>::iterator EndOutgoing(TServerConnection& Connection,
                                                               std::map<int32_t, TOutgoingTransfer>::iterator It) {
        // Transfers should be ended through here and not by a bare erase. If ClientListID kept the
        // ID of a finished document, SendClientLists would take it as still in flight and never
        // send that client another.
        if (It->first == Connection.ClientListID) {
            Connection.ClientListID = 0;
            // A newer view may have waited for this document to finish.
            ListsPending = ListsPending || Connection.ClientListDirty;
        }
        return Connection.Outgoing.erase(It);
    }

    // -- sending transfers ------------------------------------------------------------------

    static bool HasBlocksToSend(const TServerConnection& Connection) {
        return std::any_of(Connection.Outgoing.begin(), Connection.Outgoing.end(),
                           [](const auto& Entry) { return Entry.second.Accepted; });
    }

    // Writes what is queued and keeps adding transfer blocks while the socket takes them, up to
    // a few rounds per turn so that every connection gets its share.
    void PumpAndFlush(TServerConnection& Connection) {
        for (int Round = 0; Round < 4 && !Connection.Dead; ++Round) {
            Pump(Connection);
            // Nothing to write normally ends the work. The exception is a closing connection whose
            // write side is still open: it goes on to Flush, which does the half-close.
            if (Connection.Queued() == 0 && !(Connection.Phase == TPhase::Closing && !Connection.WriteShut)) {
                break;
            }
            Flush(Connection);
            // The socket took less than was offered, so more blocks would only pile up. Poll
            // reports when there is room again.
            if (Connection.Queued() > 0) {
                break;
            }
        }
    }

    // Adds blocks of the connection's accepted transfers to its output, one block per transfer
    // in turn, while little output is queued.
    void Pump(TServerConnection& Connection) {
        if (!Connection.LoggedIn()) {
            return;
        }
        while (!Connection.Dead && Connection.Queued() < LowWaterOutput) {
            auto Pick = [&](auto From, auto To) {
                return std::find_if(From, To, [](const auto& Entry) { return Entry.second.Accepted; });
            };
            // Looks for the next accepted transfer after the cursor and starts over from the
            // beginning if there is none. With 2, 5 and 9 accepted and the cursor at 5, the blocks
            // come from 9, then 2, then 5.
            auto It = Pick(Connection.Outgoing.upper_bound(Connection.PumpCursor), Connection.Outgoing.end());
            if (It == Connection.Outgoing.end()) {
                It = Pick(Connection.Outgoing.begin(), Connection.Outgoing.end());
            }
            if (It == Connection.Outgoing.end()) {
                return;
            }
            TOutgoingTransfer& Transfer = It->second;
            std::size_t Total = Transfer.Payload->size();
            // The last block takes only what is left: a payload of two and a half blocks goes out
            // as three. An empty payload gives one block of size 0 and is finished at once.
            std::size_t Count = std::min(BlockSize, Total - Transfer.Position);
            std::string Block =
                Transfer.HeaderSent
                    ? protocol::FormatShortBlockHeader(Transfer.ID)
                    : protocol::FormatFirstBlockHeader(Transfer.ID, Transfer.DataType, static_cast<int64_t>(Total),
                                                       Transfer.FileName, Transfer.Arguments);
            Block += "\r\n";
            Block += protocol::FormatSizeLine(static_cast<int64_t>(Count));
            Block += "\r\n";
            Block.append(reinterpret_cast<const char*>(Transfer.Payload->data()) + Transfer.Position, Count);
            Transfer.HeaderSent = true;
            Transfer.Position += Count;
            Connection.PumpCursor = Transfer.ID;
            bool Finished = Transfer.Position == Total;
            if (Finished && !Transfer.IsClientList) {
                Log(Who(Connection) + ": transfer " + std::to_string(Transfer.ID) + " (" + std::to_string(Total) +
                    " bytes) sent");
            }
            if (Finished) {
                // Ended before Block is queued, because Queue may drop the connection and clear
                // Outgoing, after which the iterator would be invalid. Transfer refers into the
                // same map, so it must not be used after this.
                EndOutgoing(Connection, It);
            }
            Queue(Connection, Block);
        }
    }

    void PresenceChanged() {
        for (auto& [Serial, Connection] : Connections) {
            if (Connection->LoggedIn()) {
                Connection->ClientListDirty = true;
            }
        }
        ListsPending = true;
    }

    // Starts a client-list document for every client whose view is out of date, unless one is
    // still on its way to it or the last one left too recently.
    void SendClientLists(TClock::time_point Now) {
        // Both are reset first and set again only by what this pass holds back, or by changes that
        // come after it.
        ListsPending = false;
        NextListDue = TClock::time_point::max();
        // A full round of documents is about LoggedInCount * ListBytes bytes.
        double RoundSeconds = static_cast<double>(LoggedInCount) * static_cast<double>(ListBytes) /
                              static_cast<double>(std::max<std::size_t>(Options.ClientListBytesPerSecond, 1));
        auto Spacing = std::max<TClock::duration>(
            Options.ClientListInterval,
            std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(RoundSeconds)));
        for (auto& [Serial, Connection] : Connections) {
            // A client with a document in flight stays dirty, and EndOutgoing asks for a new pass
            // when that document is done. Changes in the meantime are thus merged into one later
            // document.
            if (!Connection->LoggedIn() || !Connection->ClientListDirty || Connection->ClientListID != 0) {
                continue;
            }
            // The zero time means that no list was sent yet, so a new client gets its first one
            // without waiting.
            if (Connection->LastClientList != TClock::time_point{} && Now - Connection->LastClientList < Spacing) {
                NextListDue = std::min(NextListDue, Connection->LastClientList + Spacing);
                continue;
            }
            auto Document = std::make_shared<TByteVector>(ByteOrderMark.begin(), ByteOrderMark.end());
            for (auto& [OtherSerial, Other] : Connections) {
                // Each document leaves out its own recipient, so no two clients share a payload
                // here, unlike with relayed uploads.
                if (Other != Connection && Other->LoggedIn()) {
                    Document->insert(Document->end(), Other->ListLine.begin(), Other->ListLine.end());
                }
            }
            TOutgoingTransfer Transfer;
            Transfer.ID = NewOutgoingID(*Connection);
            Transfer.DataType = ClientListDataType;
            Transfer.FileName = ClientListFileName;
            Transfer.Arguments = "0";
            Transfer.Payload = std::move(Document);
            // No offer was sent for this transfer, so there is no acceptance to wait for, and Pump
            // may start on it in this same turn.
            Transfer.Accepted = true;
            Transfer.IsClientList = true;
            Transfer.OfferedAt = Now;
            Connection->ClientListID = Transfer.ID;
            Connection->Outgoing.emplace(Transfer.ID, std::move(Transfer));
            Connection->ClientListDirty = false;
            Connection->LastClientList = Now;
        }
    }

    // -- timers -----------------------------------------------------------------------------

    // Sends the keep-alive probe; a client that left the previous one unanswered is dropped.
    void Probe() {
        for (auto& [Serial, Connection] : Connections) {
            if (!Connection->LoggedIn()) {
                continue;
            }
            // The client had a full ping interval to answer. Only a pong line counts, not other
            // traffic. Drop just sets a flag, so the loop over the map can go on.
            if (Connection->AwaitingPong) {
                Drop(*Connection, "no answer to the keep-alive probe");
                continue;
            }
            QueueLine(*Connection, protocol::Ping);
            Connection->AwaitingPong = true;
        }
    }

    // Drops connections that take too long to log in or to close, and transfers left waiting.
    void Housekeeping(TClock::time_point Now) {
        TDateTime Today = linkwell::Now();
        // Upload times are kept as TDateTime, whose unit is the day, so the timeout is turned into
        // a fraction of a day. Half a day's worth of milliseconds gives 0.5.
        double StaleDays = static_cast<double>(Options.TransferTimeout.count()) / MSecsPerDay;
        for (auto& [Serial, Connection] : Connections) {
            if (Connection->Dead) {
                continue;
            }
            switch (Connection->Phase) {
            // The phases before login share one deadline, counted from the accept.
            case TPhase::Handshake:
            case TPhase::LoginName:
            case TPhase::Answer:
            case TPhase::UserName:
                if (Now - Connection->PhaseSince > Options.LoginTimeout) {
                    Drop(*Connection, "did not log in in time");
                }
                break;
            case TPhase::Closing:
                if (Now - Connection->PhaseSince > CloseLinger) {
                    Drop(*Connection, "closed after the login was refused");
                }
                break;
            case TPhase::LoggedIn:
                ExpireTransfers(*Connection, Now, Today, StaleDays);
                break;
            }
        }
    }

    void ExpireTransfers(TServerConnection& Connection, TClock::time_point Now, TDateTime Today, double StaleDays) {
        for (auto It = Connection.Outgoing.begin(); It != Connection.Outgoing.end();) {
            // The timeout applies to offers without an answer. An accepted transfer does not
            // expire here, however slowly the client reads it.
            if (It->second.Accepted || Now - It->second.OfferedAt <= Options.TransferTimeout) {
                ++It;
                continue;
            }
            int32_t ID = It->first;
            It = EndOutgoing(Connection, It);
            QueueLine(Connection, protocol::FormatCancel(ID));
            Log(Who(Connection) + ": offer " + std::to_string(ID) + " withdrawn: no answer in time");
        }
        TDownloadList& Uploads = *Connection.Client->DownloadList;
        std::lock_guard Guard(Uploads);
        // Runs from the end, so deleting an entry does not shift those still to be visited.
        for (int32_t Index = Uploads.Count() - 1; Index >= 0; --Index) {
            // The upload receiving bytes right now is never stale.
            TMessageBinary* Upload = Uploads.Items(Index);
            // LastTouchTime is renewed only when a block is complete, so a large block on a slow
            // line could look stale while its bytes are still arriving.
            bool Current =
                Connection.Mode == TInputMode::BlockBytes && Connection.BlockKept && Connection.BlockID == Upload->ID;
            if (Current || Today - Upload->LastTouchTime <= StaleDays) {
                continue;
            }
            int32_t ID = Upload->ID;
            Uploads.Delete(Index);
            QueueLine(Connection, protocol::FormatCancel(ID));
            Log(Who(Connection) + ": upload " + std::to_string(ID) + " cancelled: no block in time");
        }
    }
};

// ---------------------------------------------------------------------------------------------

TLinkwellServer::TLinkwellServer(TServerOptions Options, TAccounts Accounts)
    : FImpl(std::make_unique<TImpl>(*this, std::move(Options), std::move(Accounts))) {
    int Fds[2];
    // Both ends are non-blocking: the loop can read the pipe until it is empty, and Stop can't
    // hang on a full one.
    if (::pipe2(Fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw ESocketError(std::string("Cannot create the wake-up pipe: ") + std::strerror(errno));
    }
    FWakeRead = Fds[0];
    FWakeWrite = Fds[1];
}

TLinkwellServer::~TLinkwellServer() {
    // The implementation goes first, since it refers to this object. The pipe ends are closed once
    // nothing can poll them.
    FImpl.reset();
    ::close(FWakeRead);
    ::close(FWakeWrite);
}

void TLinkwellServer::Open() {
    FImpl->Open();
}

const std::string& TLinkwellServer::ListenAddress() const {
    return FImpl->BoundAddress;
}

uint16_t TLinkwellServer::Port() const {
    // Holds 0 until Open has succeeded, and then the port actually bound, which is the system's
    // choice if the options asked for port 0.
    return FImpl->BoundPort;
}

void TLinkwellServer::Run() {
    // Cleared on both ways out, so an exception from Run, for example when the port is taken, does
    // not leave the server marked as running.
    FRunning.store(true);
    try {
        FImpl->Run();
    } catch (...) {
        FRunning.store(false);
        throw;
    }
    FRunning.store(false);
}

void TLinkwellServer::Stop() noexcept {
    // Stop restricts itself to an atomic store and a write, and it puts errno back, so it can be
    // called from a signal handler without disturbing the interrupted code.
    int SavedErrno = errno;
    // The flag is set before the byte is written. A loop woken by that byte is then sure to see
    // the request.
    FStopRequested.store(true);
    char Byte = 1;
    // A full pipe already holds a wake-up; the result does not matter.
    [[maybe_unused]] ssize_t Ignored = ::write(FWakeWrite, &Byte, 1);
    errno = SavedErrno;
}

// Raises the soft limit to the hard limit, because each connection uses a descriptor. Returns the
// limit in force afterwards, or 0 if it can't be read.
std::size_t RaiseOpenFileLimit() {
    rlimit Limit{};
    if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0) {
        return 0;
    }
    // Without a hard limit there is no number to copy, so 1048576 is asked for instead.
    rlim_t Wanted = Limit.rlim_max == RLIM_INFINITY ? 1048576 : Limit.rlim_max;
    if (Limit.rlim_cur < Wanted) {
        rlimit Raised = Limit;
        Raised.rlim_cur = Wanted;
        // If raising fails, Limit keeps the old value, so the result is what really applies and
        // not what was wanted.
        if (::setrlimit(RLIMIT_NOFILE, &Raised) == 0) {
            Limit = Raised;
        }
    }
    return static_cast<std::size_t>(Limit.rlim_cur);
}

} // namespace linkwell::server
