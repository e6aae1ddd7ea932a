#pragma once

// The server's record of one connection and the helpers every part of the server shares. Private
// to the server: the loop (ServerLoop.cpp), connections and framing (Connections.cpp), login
// (Login.cpp), presence and client lists (Presence.cpp), chat and commands (Chat.cpp) and the
// transfer relay (Relay.cpp) all work on these records on the server's one thread.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/core/RateLimits.h"
#include "server/Channel.h"
#include "server/Payload.h"
#include "server/Server.h"

namespace linkwell::server {

using TClock = std::chrono::steady_clock;

// Log text from a peer: control characters become '?', and long text is cut.
std::string ForLog(std::string_view Text, std::size_t Max = 80);
// Text from a client as the server passes it on (chat, command arguments, file names and
// arguments of offers): invalid UTF-8 sequences become U+FFFD, and control characters (C0, DEL,
// C1) and the line and paragraph separators U+2028 and U+2029 become '?', so that no relayed text
// can break or disguise a line on the screen of the clients that show it.
std::string RelayableText(std::string_view Text);
// Whether a line the server writes (without its CR LF) stays within MaxLineLength bytes before
// its LF, CR included, which is what clients accept.
inline bool FitsOneLine(std::string_view Line) {
    return Line.size() + 1 <= MaxLineLength;
}
// Text cut to at most Max bytes at a character boundary, with "..." when cut.
std::string CutText(std::string_view Text, std::size_t Max);
// UTC time in ISO 8601, with milliseconds when asked.
std::string IsoTimeUTC(bool Milliseconds);
// The numeric address of a peer or of the listener (IPv4-mapped IPv6 addresses as IPv4).
std::string AddressText(const sockaddr_storage& Address);

using TPayload = std::shared_ptr<const TPayloadStore>;

// The file name and arguments of a payload the server sends on, shared by all its recipients.
struct TTransferNames {
    std::string FileName;
    std::string Arguments;
};

// A payload the server sends to one connection: a relayed upload (offered first) or a
// client-list document (sent unannounced). The payload store is shared by every recipient and
// dropped, with its file and its count in the ledger, when the last of them is done.
struct TOutgoingTransfer {
    int32_t ID = 0;
    int32_t DataType = 0;
    std::shared_ptr<const TTransferNames> Names;
    TPayload Payload; // a client-list document's: the list shared by its recipients, taken at its first block
    // The bytes [SkipAt, SkipAt + SkipLength) of the payload are left out: the recipient's own
    // line in a shared client list.
    std::size_t SkipAt = 0;
    std::size_t SkipLength = 0;
    bool Accepted = false;
    bool HeaderSent = false;
    std::size_t Position = 0;
    TClock::time_point OfferedAt{};
    TClock::time_point MovedAt{}; // when it was accepted or its last block was queued
    TClock::time_point BlockAt{}; // when its last block was queued (keep-alives of one that waits for its upload)
    bool IsClientList = false;
    // The key a recipient that resumes asks for it again by after a break; empty: none.
    std::string ResumeKey;
    // Of one offered again after a break: when the grace period of that break ends, and the
    // furthest byte sent of it before. A break before it went beyond that byte keeps that end: a
    // recipient cannot keep its sender's payload for ever by breaking again and again, nor by
    // asking for the same bytes again each time.
    TClock::time_point KeptUntil{};
    std::size_t KeptReached = 0;
    // The recipient's pace request: its blocks at most at Pace's rate, or none while Held (a
    // pause, kept at most MaxPause from HeldSince). Client-list documents are never paced.
    TTokenBucket Pace;
    bool Held = false;
    TClock::time_point HeldSince{};
    bool EverHeld = false;
    std::size_t HeldAt = 0; // Position when the hold that HeldSince tells of began
};

// ClaimingName: the user name was sent and waits for the network's answer (other nodes).
enum class TPhase : uint8_t { Handshake, LoginName, Answer, UserName, ClaimingName, LoggedIn, Closing };
enum class TInputMode : uint8_t { Line, SkipLine, SizeLine, BlockBytes };

// What an output queue whose bytes have all been written keeps of its buffer: a burst (a
// client-list document, a relayed block) grows the buffer to its size, and a thousand idle
// connections that each kept their largest burst would hold megabytes for nothing.
inline constexpr std::size_t KeptOutputCapacity = 4096;

// What a connection's input keeps of its buffer once every byte in it is consumed: a logged-in
// client's reads reuse this much, and a block of an upload grows it far beyond (given back when
// drained, or when what is left is far smaller: CompactInput, once per turn of reads). During
// the login nothing is kept: the answer line alone outgrows the string's own room, and a
// thousand clients that logged in would each keep it.
inline constexpr std::size_t KeptInputCapacity = 4096;

// After the first Consumed bytes of a connection's input are acted on: they are removed, and a
// buffer far larger than what is left gives its room back, with nothing left when larger than
// what it keeps (KeptInputCapacity once logged in, nothing before), else when more than twice
// what is left (a large read that ended inside a line would otherwise keep its room until a read
// happens to end at a line's end). True when the buffer was given back.
inline bool CompactInput(std::string& In, std::size_t Consumed, bool LoggedIn) {
    In.erase(0, std::min(Consumed, In.size()));
    if (In.empty()) {
        if (In.capacity() > (LoggedIn ? KeptInputCapacity : 0)) {
            std::string().swap(In);
            return true;
        }
        return false;
    }
    if (In.capacity() > KeptInputCapacity && In.size() * 2 < In.capacity()) {
        std::string(In).swap(In);
        return true;
    }
    return false;
}

// After a flush of Output from Head: an emptied queue starts again at its beginning, and gives
// its buffer back when the buffer is larger than KeptOutputCapacity and nothing more is on its
// way (Busy false: no relayed transfer is being sent to the connection, whose next block would
// need the room again); a queue written far into is moved to its beginning. True when the
// buffer was given back.
inline bool CompactOutput(std::string& Output, std::size_t& Head, bool Busy) {
    if (Head == Output.size()) {
        Head = 0;
        if (!Busy && Output.capacity() > KeptOutputCapacity) {
            std::string().swap(Output);
            return true;
        }
        Output.clear();
    } else if (Head > 1024 * 1024) {
        Output.erase(0, Head);
        Head = 0;
    }
    return false;
}

// Whether a transfer is being relayed to the connection (accepted, not a client list): only then
// does its output buffer keep its room between blocks. A round of client lists puts blocks on
// every connection at once, and a thousand buffers kept for the rest of the round would hold
// megabytes whose bytes the kernel's socket buffers already have.
inline bool RelaysTransfer(const std::map<int32_t, TOutgoingTransfer>& Outgoing) {
    for (const auto& [ID, Transfer] : Outgoing) {
        if (Transfer.Accepted && !Transfer.IsClientList) {
            return true;
        }
    }
    return false;
}

// One accepted connection: its channel, its client record (whose Context points back here), its
// input framing state, its output queue and the transfers the server sends it. Owned by the
// server's table of connections; used only on the server's thread.
class TServerConnection : public TObject {
public:
    uint64_t Serial = 0;
    std::unique_ptr<TServerChannel> Channel;
    std::unique_ptr<TConnectedClient> Client;
    // (Fields of one byte stand together, so that a thousand connections carry no padding.)
    TPhase Phase = TPhase::Handshake;
    bool AwaitingPong = false;
    TClock::time_point PhaseSince{};

    // Received bytes not consumed yet, and what they are expected to be.
    std::string Input;
    int64_t BlockRemaining = 0;
    int32_t BlockID = 0;
    TInputMode Mode = TInputMode::Line;
    bool BlockKept = false; // the block's bytes go to an upload; otherwise they are dropped
    bool ReadAgain = false;

    std::string Output;
    std::size_t OutputHead = 0;

    // What the login exchange needs until the password's verdict: the login name sent, why it
    // is to be refused (empty: no reason known before the answer) and the challenge. Made when
    // the login name arrives and dropped once the password is accepted, so that a logged-in
    // connection keeps none of it.
    struct TLoginExchange {
        std::string Name;
        std::string Problem;
        std::string Challenge;
        ~TLoginExchange() {
            if (!Challenge.empty()) {
                OPENSSL_cleanse(Challenge.data(), Challenge.size());
            }
        }
    };
    std::unique_ptr<TLoginExchange> Login;

    std::map<int32_t, TOutgoingTransfer> Outgoing;
    // When each upload of this connection last received a payload byte (or was opened).
    std::map<int32_t, TClock::time_point> UploadMovedAt;
    int32_t NextOutgoingID = 1;
    int32_t PumpCursor = 0;
    // The recipient's pace for all its transfers together (a pace request for ID 0): the rate it
    // asked for (0 for none) and the bucket, whose rate may be raised above it (see
    // RefreshConnectionPace).
    int64_t PaceAsked = 0;
    TTokenBucket Pace;
    int32_t ClientListID = 0; // the client-list transfer in flight, 0 for none
    bool ClientListDirty = false;
    // The client resumes transfers (it sent the resume hello): its offers carry keys, and its
    // uploads with a key (by ID) are kept after a break.
    bool Resumes = false;
    TClock::time_point LastClientList{};
    uint64_t ListLineGeneration = 0; // the list in which ListLineAt gives its offset, 0 for none
    std::size_t ListLineAt = 0;
    std::size_t ListLineLength = 0; // of this client's line in the client-list documents, once joined
    std::string UserNameKey; // the user name in NFC, the form in which names are compared

    // Of the uploads the client resumes: their keys and the digests of their bytes so far.
    struct TResumable {
        std::string Key;
        TDigestContext Digest;
        // Asked about while another node's part is looked for; Dropped: the client said "from 0"
        // meanwhile (it cancelled the upload), so that the part is not kept here when it comes.
        bool Looking = false;
        bool Dropped = false;
        // Of an upload taken up from a kept part: how much was held then and until when it was
        // kept (a cut that brings nothing more keeps that end), and how much of it the other
        // nodes were given (0: none).
        int64_t KeptHeld = 0;
        TClock::time_point KeptUntil{};
        int64_t SharedHeld = 0;
    };
    std::map<int32_t, TResumable> Resumable;

    std::string DropReason;
    TClock::time_point VerdictAt{};
    bool Dead = false;
    bool WriteShut = false; // half-closed: a closing connection whose last line is written
    // Counted among its address's logins in progress (from accept until logged in).
    bool InLogin = false;
    // A refused login whose verdict is held until VerdictAt (to slow a guesser).
    bool VerdictHeld = false;

    std::size_t Queued() const { return Output.size() - OutputHead; }
    bool LoggedIn() const { return Phase == TPhase::LoggedIn && !Dead; }
};

} // namespace linkwell::server
