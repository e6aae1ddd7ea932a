/*
 * Carries a connection from accept to removal. AcceptNew registers it, HandleReadable finishes the
 * TLS handshake and reads, ProcessInput cuts the bytes into lines and block data, and HandleLine
 * passes a line on by login phase. Output takes the other way: QueueLine and Queue append to the
 * connection's buffer and Flush writes what the channel takes. Drop marks a connection Dead and
 * Sweep later erases it, so references stay usable in between. The counts per address and of
 * handshakes in progress must be lowered once for each time they were raised, because
 * RefuseAddress decides by them.
 */
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include "PosixCalls.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/Text.h"
#include "server/ServerImpl.h"

// Connections: accepting, reading and cutting the input into lines and block bytes, queueing and
// writing output, dropping and removing connections.

namespace linkwell::server {

namespace {

using namespace std::chrono_literals;

// Bytes read from one connection per turn of the loop, so that one fast sender cannot starve
// the others.
constexpr std::size_t ReadBudgetPerTurn = 256 * 1024;
// Bounds one call of AcceptNew, so that a flood of new connections cannot hold up those already
// open; the rest wait in the backlog. Failed attempts that are retried count too.
constexpr int AcceptsPerTurn = 64;

} // namespace

// Replaces control characters, line feeds among them, so that a client's text cannot start a log
// line of its own. Max counts input bytes, without the added dots: the seven bytes "ab\ncdef" with
// Max 4 give "ab?c...". The cut may split a UTF-8 sequence.
std::string ForLog(std::string_view Text, std::size_t Max) {
    std::string Out;
    for (char C : Text.substr(0, Max)) {
        auto U = static_cast<unsigned char>(C);
        Out += (U < 0x20 || U == 0x7F) ? '?' : C;
    }
    if (Text.size() > Max) {
        Out += "...";
    }
    return Out;
}

// Makes a client's text fit to be sent inside one line: invalid UTF-8 is repaired first, then each
// control character or Unicode line separator becomes one '?'. The two bytes C2 85, for example,
// shrink to a single '?'.
std::string RelayableText(std::string_view Text) {
    std::string Valid = SanitizeUtf8(Text);
    std::string Out;
    Out.reserve(Valid.size());
    // Gives 0 past the end, which matches none of the ranges below, so the look-ahead needs no
    // bounds checks.
    auto Byte = [&](std::size_t I) { return I < Valid.size() ? static_cast<unsigned char>(Valid[I]) : 0U; };
    for (std::size_t I = 0; I < Valid.size();) {
        unsigned char U = Byte(I);
        std::size_t Control = 0; // the bytes of a character to replace
        if (U < 0x20 || U == 0x7F) {
            Control = 1;
        } else if (U == 0xC2 && Byte(I + 1) >= 0x80 && Byte(I + 1) <= 0x9F) {
            Control = 2; // U+0080 .. U+009F
        } else if (U == 0xE2 && Byte(I + 1) == 0x80 && (Byte(I + 2) == 0xA8 || Byte(I + 2) == 0xA9)) {
            Control = 3; // U+2028, U+2029
        }
        if (Control != 0) {
            Out += '?';
            I += Control;
        } else {
            // Copying byte by byte is enough: in valid UTF-8, C2 and E2 occur only as first bytes,
            // so the tests above cannot match in the middle of a character.
            Out += Valid[I];
            ++I;
        }
    }
    return Out;
}

// Cuts at a character boundary at or before Max. The bytes 61 C3 A9 ("a" and a two-byte letter)
// with Max 2 would be cut before A9, a continuation byte, so End moves back to 1 and the result is
// "a...". The dots come on top, so the result can be Max + 3 bytes long.
std::string CutText(std::string_view Text, std::size_t Max) {
    if (Text.size() <= Max) {
        return std::string(Text);
    }
    std::size_t End = Max;
    while (End > 0 && (static_cast<unsigned char>(Text[End]) & 0xC0) == 0x80) {
        --End; // not inside a UTF-8 sequence
    }
    return std::string(Text.substr(0, End)) + "...";
}

std::string IsoTimeUTC(bool Milliseconds) {
    auto Now = std::chrono::system_clock::now();
    std::time_t Seconds = std::chrono::system_clock::to_time_t(Now);
    std::tm Parts{};
    gmtime_r(&Seconds, &Parts);
    char Buffer[40];
    std::strftime(Buffer, sizeof Buffer, "%Y-%m-%dT%H:%M:%S", &Parts);
    std::string Out = Buffer;
    if (Milliseconds) {
        // Taken from the same reading of the clock as the seconds, so the two parts belong
        // together; 1234567 ms since the epoch gives ".567".
        auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count() % 1000;
        std::snprintf(Buffer, sizeof Buffer, ".%03d", static_cast<int>(Ms));
        Out += Buffer;
    }
    return Out + "Z";
}

std::string AddressText(const sockaddr_storage& Address) {
    char Buffer[INET6_ADDRSTRLEN] = {};
    if (Address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(Address).sin_addr, Buffer, sizeof Buffer);
    } else if (Address.ss_family == AF_INET6) {
        const auto& V6 = reinterpret_cast<const sockaddr_in6&>(Address);
        // An IPv4 client on an IPv6 socket appears as a mapped address; its last four bytes are
        // printed as plain IPv4, so the client has the same text, and thus the same PerAddress
        // entry, either way. Other address families give an empty string.
        if (IN6_IS_ADDR_V4MAPPED(&V6.sin6_addr)) {
            inet_ntop(AF_INET, &V6.sin6_addr.s6_addr[12], Buffer, sizeof Buffer);
        } else {
            inet_ntop(AF_INET6, &V6.sin6_addr, Buffer, sizeof Buffer);
        }
    }
    return Buffer;
}

void TLinkwellServer::TImpl::AcceptNew() {
    for (int I = 0; I < AcceptsPerTurn; ++I) {
        sockaddr_storage Address{};
        socklen_t Length = sizeof Address;
        int Fd = posix::AcceptSocket(Listener, reinterpret_cast<sockaddr*>(&Address), &Length, true);
        if (Fd < 0) {
            // These concern the one pending connection or an interrupted call, so the next may
            // still succeed.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The pending connection stays in the backlog; listening again at once would
                // spin, so pause briefly.
                // Once per interval: the pause comes back every 100 ms for as long as it lasts.
                LogOnce("accept failure",
                        std::string("cannot accept a connection: ") + std::strerror(errno) + "; pausing accepts");
                AcceptPausedUntil = TClock::now() + 100ms;
            }
            // Also the normal way out, when the backlog is empty and accept would block.
            break;
        }
        std::string Peer = AddressText(Address);
        if (RefuseAddress(Peer)) {
            ::close(Fd); // before any byte of a handshake
            continue;
        }
        // Without this, Nagle's algorithm could hold back a short line until earlier data is
        // acknowledged.
        int One = 1;
        ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
        Bump(Metrics.ConnectionsAccepted);
        auto Connection = std::make_unique<TServerConnection>();
        Connection->Serial = NextSerial++;
        Connection->Channel = std::make_unique<TServerChannel>(Fd, TLSContext);
        Connection->Client = std::make_unique<TConnectedClient>();
        // The server sends through its own records (Outgoing) and answers no commands: of the
        // client record's transfer lists it keeps only DownloadList, its uploads.
        Connection->Client->SendList.reset();
        Connection->Client->SendListSynchronous.reset();
        Connection->Client->CommandList.reset();
        // A raw pointer back to the owner. It survives the move into Connections below, because
        // the unique_ptr moves and the object stays where it is.
        Connection->Client->Context = Connection.get();
        Connection->Client->IPAddress = Peer;
        // Creates the entry for a new address. Sweep takes Open back and LeaveLogin takes InLogin
        // back.
        TAddressCount& Count = PerAddress[Peer];
        ++Count.Open;
        ++Count.InLogin;
        Connection->InLogin = true;
        Connection->PhaseSince = TClock::now();
        // Not yet logged in, a connection is logged once per address and interval: a flood of
        // connections or a guesser does not fill the log (each login is logged on its own).
        LogOnce("accept " + Peer, Who(*Connection) + " connected" + (TLSContext != nullptr ? " (TLS)" : ""));
        // Plain connections start the login here, before they are in Connections; with TLS,
        // HandleReadable starts it once the handshake is done.
        if (TLSContext == nullptr) {
            StartLogin(*Connection);
        } else {
            ++HandshakesInProgress;
        }
        Connections.emplace(Connection->Serial, std::move(Connection));
    }
    PublishCounts();
}

// Picks the first refusal that applies, with failed logins ahead of the counts. A limit of 0
// switches that check off. The counts do not yet include the new connection, hence >=: with a
// limit of 3, a connection is taken while 2 are open and refused while 3 are.
bool TLinkwellServer::TImpl::RefuseAddress(const std::string& Address) {
    const TThrottleOptions& Limits = Throttle.Options();
    std::optional<TConnectionRefusal> Refusal;
    auto It = PerAddress.find(Address);
    if (Throttle.AddressRefused(Address, TClock::now())) {
        Refusal = TConnectionRefusal::FailedLogins;
    } else if (It != PerAddress.end() && Limits.MaxConnectionsPerAddress != 0 &&
               It->second.Open >= Limits.MaxConnectionsPerAddress) {
        Refusal = TConnectionRefusal::PerAddress;
    } else if (It != PerAddress.end() && Limits.MaxLoginsInProgressPerAddress != 0 &&
               It->second.InLogin >= Limits.MaxLoginsInProgressPerAddress) {
        Refusal = TConnectionRefusal::LoginsInProgress;
    } else if (TLSContext != nullptr && Limits.MaxHandshakesInProgress != 0 &&
               HandshakesInProgress >= Limits.MaxHandshakesInProgress) {
        Refusal = TConnectionRefusal::Handshakes;
    }
    if (!Refusal) {
        return false;
    }
    Bump(Metrics.ConnectionsRefused[static_cast<std::size_t>(*Refusal)]);
    if (*Refusal == TConnectionRefusal::Handshakes) {
        // One bound for every address: logged once per interval, not once per address.
        LogOnce("connect: handshakes", "refusing connections: " + std::to_string(HandshakesInProgress) +
                                           " TLS handshakes in progress (the bound over all addresses)");
        return true;
    }
    // Indexed by the enumerator's value, so the texts must keep the order of TConnectionRefusal.
    // Handshakes has no text here and has to return above.
    static constexpr const char* Why[] = {"too many connections from it", "too many logins in progress from it",
                                          "too many failed logins from it"};
    LogOnce("connect " + Address,
            "refusing connections from " + Address + ": " + Why[static_cast<std::size_t>(*Refusal)]);
    return true;
}

// Safe to call repeatedly: the InLogin flag lets each connection lower its address's count once,
// so Sweep can call this without asking how far the login came.
void TLinkwellServer::TImpl::LeaveLogin(TServerConnection& Connection) {
    if (!Connection.InLogin) {
        return;
    }
    Connection.InLogin = false;
    auto It = PerAddress.find(Connection.Client->IPAddress);
    if (It != PerAddress.end() && It->second.InLogin > 0) {
        --It->second.InLogin;
    }
}

// Key decides which messages are held back together, Text is what gets logged; a message that is
// let through also tells how many were suppressed.
void TLinkwellServer::TImpl::LogOnce(const std::string& Key, const std::string& Text) {
    std::size_t Suppressed = 0;
    if (Throttle.MayLog(Key, TClock::now(), Suppressed)) {
        Log(Text + (Suppressed != 0 ? " (" + std::to_string(Suppressed) + " more like it not logged)" : std::string()));
    }
}

void TLinkwellServer::TImpl::Queue(TServerConnection& Connection, std::string_view Bytes) {
    if (Connection.Dead) {
        return;
    }
    // Appended first and checked afterwards, so the limit applies to the queue including these
    // bytes. Going over it drops the connection and empties its output, so after any call the
    // connection may be Dead.
    Connection.Output.append(Bytes);
    if (Connection.Queued() > Options.MaxQueuedOutput) {
        Bump(Metrics.SlowClientsDropped);
        Drop(Connection,
             "output queue over " + std::to_string(Options.MaxQueuedOutput) + " bytes (the client does not read)");
    }
}

void TLinkwellServer::TImpl::QueueLine(TServerConnection& Connection, std::string_view Line) {
    if (!FitsOneLine(Line)) {
        // Each part refuses or splits what would not fit; a line reaching this point is a fault
        // of the server's own, and a client would refuse it anyway.
        Log(Who(Connection) + ": a line of " + std::to_string(Line.size()) + " bytes was not sent: over the limit of " +
            std::to_string(MaxLineLength) + " bytes");
        return;
    }
    // Line and line end are queued in one piece, so a drop cannot come between them.
    std::string Bytes;
    Bytes.reserve(Line.size() + 2);
    Bytes.append(Line);
    Bytes.append("\r\n");
    Queue(Connection, Bytes);
}

// Writes until the queue is empty or the channel takes no more; the rest waits for a later call.
// During the handshake the output just stays queued.
void TLinkwellServer::TImpl::Flush(TServerConnection& Connection) {
    if (Connection.Phase == TPhase::Handshake) {
        return;
    }
    // Over TLS, 40000 queued bytes go out as 16384, 16384 and 7232 if each write is taken whole.
    // OutputHead only moves forward here, which spares shifting the buffer after each write;
    // CompactOutput deals with the sent part after the loop.
    while (!Connection.Dead && Connection.Queued() > 0) {
        std::size_t Count = Connection.Queued();
        if (Connection.Channel->IsTLS()) {
            // A TLS write that has to wait must be offered the same bytes again; a fixed
            // chunk (or the whole rest, which only grows) keeps that true.
            Count = std::min<std::size_t>(Count, 16384);
        }
        std::size_t Written = 0;
        TIOResult Result = Connection.Channel->Write(Connection.Output.data() + Connection.OutputHead, Count, Written);
        if (Result == TIOResult::Done) {
            Bump(Metrics.BytesOut, Written);
            Connection.OutputHead += Written;
            continue;
        }
        if (Result == TIOResult::Closed) {
            Drop(Connection, "connection closed by the client");
        } else if (Result == TIOResult::Failed) {
            Drop(Connection, Connection.Channel->LastError());
        }
        break;
    }
    bool Busy = RelaysTransfer(Connection.Outgoing) && HasBlocksToSend(Connection);
    if (CompactOutput(Connection.Output, Connection.OutputHead, Busy))
        HeapFreed = true;
    // An empty queue is not enough while VerdictHeld is set: the sending side must stay open until
    // the hold is over. WriteShut makes the half-close happen once.
    if (!Connection.Dead && Connection.Phase == TPhase::Closing && Connection.Queued() == 0 && !Connection.WriteShut &&
        !Connection.VerdictHeld) {
        // Half-close and keep reading until the client closes: closing with unread input
        // would reset the connection and could destroy the rejection line in flight.
        Connection.Channel->ShutdownWrite();
        Connection.WriteShut = true;
    }
}

// Sends nothing and closes nothing itself: Flush half-closes once the queue is empty, and
// HandleReadable throws away what still arrives. PhaseSince restarts, so time is measured from the
// start of closing.
void TLinkwellServer::TImpl::BeginClose(TServerConnection& Connection) {
    Connection.Phase = TPhase::Closing;
    Connection.PhaseSince = TClock::now();
    Connection.Mode = TInputMode::Line;
}

void TLinkwellServer::TImpl::Drop(TServerConnection& Connection, std::string Reason) {
    if (Connection.Dead) {
        return;
    }
    // Set before the calls below, so that anything they queue for this connection is ignored and a
    // nested Drop returns at once, keeping the first reason.
    Connection.Dead = true;
    Connection.DropReason = std::move(Reason);
    BreakUploads(Connection);
    // Must come before Outgoing is cleared, while the transfer records are still there.
    KeepCutTransfers(Connection);
    // Swapping with an empty string gives the memory back; clear() would normally keep the
    // capacity until Sweep.
    std::string().swap(Connection.Output);
    Connection.OutputHead = 0;
    Connection.Outgoing.clear();
}

// Erases the dead connections and undoes what each still holds: its name, its place in the counts,
// its held verdict. Call it when no reference to a dead connection is in use any more.
void TLinkwellServer::TImpl::Sweep() {
    bool Changed = false;
    for (auto It = Connections.begin(); It != Connections.end();) {
        TServerConnection& Connection = *It->second;
        if (!Connection.Dead) {
            ++It;
            continue;
        }
        if (Connection.Phase == TPhase::LoggedIn) {
            Log(Who(Connection) + " disconnected: " + Connection.DropReason);
        } else {
            // Once per address, interval and reason: a flood of one kind is held back, while each
            // kind of failure (no client certificate, one from an unknown CA, ...) is still told.
            LogOnce("drop " + Connection.Client->IPAddress + " " + Connection.DropReason,
                    Who(Connection) + " disconnected: " + Connection.DropReason);
        }
        if (Connection.Phase == TPhase::LoggedIn) {
            // A logged-in client leaves through Left; one still claiming its name has only the
            // reservation, which is released here and at Network so that the name can be used
            // again.
            Left(Connection);
        } else if (Connection.Phase == TPhase::ClaimingName) {
            UserNames.erase(Connection.UserNameKey);
            Network->ReleaseUserName(Connection.UserNameKey);
        }
        // A finished handshake was already counted down in HandleReadable, so only one cut short
        // is counted here.
        if (Connection.Phase == TPhase::Handshake && Connection.Channel->IsTLS()) {
            --HandshakesInProgress;
        }
        if (Connection.VerdictHeld) {
            // The key must be the same pair the verdict was stored under, so VerdictAt may not
            // change while it is held.
            HeldVerdicts.erase({Connection.VerdictAt, Connection.Serial});
        }
        LeaveLogin(Connection);
        auto Count = PerAddress.find(Connection.Client->IPAddress);
        // The entry goes with the last open connection, so the map does not grow with every
        // address ever seen: Open 2 becomes 1 and stays, 1 becomes 0 and is erased.
        if (Count != PerAddress.end() && --Count->second.Open == 0) {
            PerAddress.erase(Count);
        }
        It = Connections.erase(It);
        Changed = true;
    }
    if (Changed) {
        PublishCounts();
    }
}

void TLinkwellServer::TImpl::HandleReadable(TServerConnection& Connection) {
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
        if (Result != TIOResult::Done) {
            return;
        }
        --HandshakesInProgress;
        SetGauge(Metrics.HandshakesInProgress, HandshakesInProgress);
        // Goes on to reading in the same call, because the client's first bytes may have arrived
        // together with the end of the handshake and sit in the TLS layer, where the socket no
        // longer reports them.
        StartLogin(Connection);
    }
    Connection.ReadAgain = false;
    std::size_t Budget = ReadBudgetPerTurn;
    while (!Connection.Dead) {
        if (Budget == 0) {
            // Input may be left unread; the flag records that without relying on the socket
            // becoming readable again.
            Connection.ReadAgain = true;
            break;
        }
        std::size_t Got = 0;
        // Asking for no more than Budget keeps the subtraction below from wrapping around.
        TIOResult Result = Connection.Channel->Read(ReadBuffer.data(), std::min(ReadBuffer.size(), Budget), Got);
        if (Result == TIOResult::Done) {
            Bump(Metrics.BytesIn, Got);
            Budget -= Got;
            // While closing, bytes are read and discarded; reading has to go on so that the
            // client's own close is noticed.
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
    // The input's room is given back once per turn, after the reads it took: giving it back after
    // each read would free and make it again for every piece of a stream.
    CompactInput(Connection.Input, 0, Connection.Phase == TPhase::LoggedIn);
}

// Cuts the input into lines and block bytes and acts on each.
void TLinkwellServer::TImpl::ProcessInput(TServerConnection& Connection) {
    std::string& In = Connection.Input;
    // Everything before Pos is consumed. It is erased once at the end, not after each line, so the
    // rest is not shifted again and again. The handlers get views into In and must not change
    // Connection.Input while they use them.
    std::size_t Pos = 0;
    bool Waiting = false;
    while (!Waiting && !Connection.Dead && Connection.Phase != TPhase::Closing && Pos < In.size()) {
        switch (Connection.Mode) {
        case TInputMode::BlockBytes: {
            // With 1000 bytes remaining and 300 at hand, 300 are taken and the mode stays
            // BlockBytes for the other 700. Bytes beyond the block are left for the next line.
            auto Count = static_cast<std::size_t>(
                std::min<int64_t>(Connection.BlockRemaining, static_cast<int64_t>(In.size() - Pos)));
            // A block that is not kept is still counted through to its end, or its bytes would be
            // read as lines.
            if (Connection.BlockKept) {
                StoreBlockBytes(Connection, In.data() + Pos, Count);
            }
            Pos += Count;
            Connection.BlockRemaining -= static_cast<int64_t>(Count);
            if (Connection.BlockRemaining == 0) {
                // Set before FinishBlock, so that a mode chosen there is not overwritten.
                Connection.Mode = TInputMode::Line;
                FinishBlock(Connection);
            }
            break;
        }
        case TInputMode::SkipLine: {
            // Without a line feed the whole input is thrown away and the mode stays, so an
            // overlong line can be skipped over many reads without being stored.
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
                // Refused before its end is seen, or a sender that never ends its line could make
                // the buffer grow without bound.
                if (In.size() - Pos > MaxLineLength) {
                    LineTooLong(Connection);
                    // In SizeLine mode LineTooLong has dropped the connection, so there is nothing
                    // to skip.
                    if (Connection.Mode == TInputMode::Line) {
                        Connection.Mode = TInputMode::SkipLine;
                    }
                    Pos = In.size();
                }
                // Keeps an unfinished line in the buffer until more bytes arrive.
                Waiting = true;
                break;
            }
            std::string_view Line(In.data() + Pos, Lf - Pos);
            Pos = Lf + 1;
            // The limit includes the CR but not the LF. This line's end is already consumed, so no
            // SkipLine is needed.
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

// A missing block size is fatal, since the block bytes after it could not be told from lines. Any
// other overlong line costs just itself.
void TLinkwellServer::TImpl::LineTooLong(TServerConnection& Connection) {
    if (Connection.Mode == TInputMode::SizeLine) {
        Drop(Connection, "block size line longer than " + std::to_string(MaxLineLength) + " bytes");
        return;
    }
    Log(Who(Connection) + ": skipped a line longer than " + std::to_string(MaxLineLength) + " bytes");
}

// Strips the line once for all phases. In a phase without a case, such as ClaimingName, the line
// is consumed without effect.
void TLinkwellServer::TImpl::HandleLine(TServerConnection& Connection, std::string_view Line) {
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

} // namespace linkwell::server
