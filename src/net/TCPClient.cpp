#include "linkwell/net/TCPClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Text.h"
#include "net/SocketChannel.h"
#include "net/SocketTransport.h"
#include "net/SocketUtil.h"

namespace linkwell {

namespace {
// Bytes asked of the transport per read, and the largest piece of a raw block handled at once.
constexpr std::size_t ReadChunk = 65536;
// The largest buffer WriteStream gathers for one write.
constexpr std::size_t WriteChunk = 1048576;
// Raw bytes appended to memory are received straight into it, at most this many per read.
constexpr std::size_t DirectChunk = 1048576;
// The same read takes up to ReadAheadBytes of what arrived behind those bytes into the line
// buffer: the lines that follow a block and, in a stream of blocks, the next few blocks, which
// then reach their destination with one copy from the buffer. On hosts where a system call costs
// a microsecond or more, that copy of bytes still in the cache is far cheaper than one read per
// block, whose fixed cost falls on both ends of the connection (a read that frees window space
// can send the sender an acknowledgement to process).
constexpr std::size_t ReadAheadBytes = 229376;
// After raw bytes went straight into memory, the next read for lines takes at most this many, so
// that the next block's header comes in without most of its bytes and the block can again be
// received straight into its destination.
constexpr std::size_t BehindBytes = 1024;
// A look at the socket that found nothing to read (a read, or a wait for bytes that ran out or
// was woken) stands for this long for the connected test and for reads without waiting, so that
// a busy loop which tests the connection and reads without waiting (the connection thread while
// it sends blocks) looks at the socket at most once in that time instead of several times per
// pass, and the connected test right after a line wait that found nothing costs no read. Bytes or
// a close that arrive meanwhile are seen by the next look, as if they had come a moment later; a
// read with a wait always looks.
constexpr auto QuietWindow = std::chrono::microseconds(50);
} // namespace

// The receive buffer holds bytes [FHead, FTail) of FBuffer. FScanned bytes after FHead are known
// to hold no LF, so a line that arrives in pieces is searched only once. FSkipping is set after a
// line was refused as too long: the bytes up to and including its LF are dropped as they come.
struct TTCPClient::TState {
    std::shared_ptr<TWakeSignal> Signal = std::make_shared<TWakeSignal>();
    std::unique_ptr<ITransport> Transport; // replaced only by the owner thread, under TransportLock
    mutable std::mutex TransportLock;      // guards Transport against Abort()/Wake() from other threads
    std::vector<char> Buffer;
    std::size_t Head = 0;
    std::size_t Tail = 0;
    std::size_t Scanned = 0;
    bool Skipping = false;
    bool PeerClosed = false;
    // When a look last found nothing waiting; unset (the epoch) once bytes came.
    std::chrono::steady_clock::time_point FoundEmpty{};
    std::chrono::steady_clock::time_point LastReceived{}; // when bytes last came, or the install
    // Traffic figures for Traffic(): written by the owner thread, read by any.
    std::atomic<uint64_t> BytesIn{0};
    std::atomic<uint64_t> BytesOut{0};
    std::atomic<uint64_t> LinesIn{0};
    std::atomic<uint64_t> LinesOut{0};
    std::atomic<std::chrono::steady_clock::rep> LastByteTicks{0}; // 0: no byte yet

    void CountIn(std::size_t Got) {
        BytesIn.fetch_add(Got, std::memory_order_relaxed);
        LastByteTicks.store(LastReceived.time_since_epoch().count(), std::memory_order_relaxed);
    }
    void CountOut(std::size_t Bytes, std::size_t Lines) {
        BytesOut.fetch_add(Bytes, std::memory_order_relaxed);
        LinesOut.fetch_add(Lines, std::memory_order_relaxed);
    }
    // Set after raw bytes went straight into memory: the next read into the buffer takes at most
    // BehindBytes, so that the lines which follow a block come in without the next block's bytes
    // (over TLS a read returns the rest of a record, which would otherwise bring most of them).
    bool SmallNextFill = false;
    bool DirectShort = false; // the last straight read got less than it asked for
    // The last read into the buffer got less than it asked for: the socket was emptied then.
    bool FillShort = false;

    bool RecentlyEmpty() const { return std::chrono::steady_clock::now() - FoundEmpty < QuietWindow; }
    int SendBufferSize = 0;
    std::vector<char> WriteBuffer;

    std::size_t Buffered() const { return Tail - Head; }
    const char* Data() const { return Buffer.data() + Head; }

    void Consume(std::size_t Count) {
        Head += Count;
        Scanned = Scanned > Count ? Scanned - Count : 0;
        if (Head == Tail)
            Head = Tail = 0; // empty: start over at the front, no copy needed
    }

    void ClearBuffer() {
        Head = Tail = Scanned = 0;
        Skipping = false;
        SmallNextFill = false;
        DirectShort = false;
        FillShort = false;
    }

    bool IsOpen() const { return Transport && Transport->IsOpen(); }

    // Room for a few pieces of SendBufferSize bytes in the socket's send buffer.
    void ApplySendBufferSize() {
        if (!IsOpen() || SendBufferSize <= 0)
            return;
        const int64_t Bytes = static_cast<int64_t>(SendBufferSize) * SendBufferPieces;
        Transport->SetSendBufferSize(static_cast<int>(std::min<int64_t>(Bytes, INT_MAX)));
    }

    ITransport& Open() const {
        if (!IsOpen())
            throw EConnectionClosedError("Not connected.");
        return *Transport;
    }

    void Install(std::unique_ptr<ITransport> NewTransport) {
        std::unique_ptr<ITransport> Old;
        {
            std::lock_guard Guard(TransportLock);
            Old = std::exchange(Transport, std::move(NewTransport));
            if (Transport && Signal->Aborted())
                Transport->Abort();
        }
        if (Old)
            Old->Close();
        ClearBuffer();
        PeerClosed = false;
        FoundEmpty = {};
        LastReceived = std::chrono::steady_clock::now();
    }

    // Closes and drops the transport, no notification.
    void Drop() { Install(nullptr); }

    // Drops the rest of an over-long line that is already buffered; true when none is pending.
    bool SkipRefusedLine() {
        if (!Skipping)
            return true;
        if (Buffered() == 0)
            return false;
        const void* End = std::memchr(Data(), '\n', Buffered());
        if (!End) {
            Head = Tail = Scanned = 0;
            return false;
        }
        Consume(static_cast<const char*>(End) - Data() + 1);
        Scanned = 0;
        Skipping = false;
        return true;
    }

    // Reads what the transport gives within TimeoutMs into the buffer, at most Limit bytes.
    std::size_t Fill(int TimeoutMs, std::size_t Limit = ReadChunk) {
        ITransport& Channel = Open();
        if (TimeoutMs == 0 && RecentlyEmpty())
            return 0; // found empty a moment ago: that look stands (see QuietWindow)
        if (Buffer.size() - Tail < ReadChunk) {
            // Move the unread bytes to the front only when the free space at the end runs low;
            // what moves is at most one partial line.
            if (Head > 0) {
                std::memmove(Buffer.data(), Buffer.data() + Head, Tail - Head);
                Tail -= Head;
                Head = 0;
            }
            if (Buffer.size() - Tail < ReadChunk)
                Buffer.resize(Tail + ReadChunk);
        }
        if (SmallNextFill)
            Limit = std::min(Limit, BehindBytes);
        try {
            // Found empty by the last look (however long ago: no byte was read since), or
            // emptied by the last read: a read that may wait waits for bytes first instead of a
            // read that would most likely find nothing (a line answered one at a time comes
            // alone, and the socket is empty once it is read).
            // A wait that ends with nothing to read (it ran out, or Wake() ended it) is a look
            // that found the socket empty, as a read without waiting would have: it stands for
            // the connected test that follows (a peer's close would have made it readable).
            if (TimeoutMs != 0 && (FoundEmpty != std::chrono::steady_clock::time_point{} || FillShort) &&
                !Channel.WaitReadable(TimeoutMs)) {
                FoundEmpty = std::chrono::steady_clock::now();
                return 0;
            }
            const std::size_t Asked = std::min(Limit, Buffer.size() - Tail);
            const std::size_t Got = Channel.ReadSome(Buffer.data() + Tail, Asked, TimeoutMs);
            FillShort = Got > 0 && Got < Asked;
            Tail += Got;
            if (Got > 0)
                SmallNextFill = false;
            if (Got > 0) {
                FoundEmpty = {}; // the socket moved: the next connected test looks again
                LastReceived = std::chrono::steady_clock::now();
                CountIn(Got);
            } else {
                FoundEmpty = std::chrono::steady_clock::now();
            }
            return Got;
        } catch (const EConnectionClosedError&) {
            PeerClosed = true;
            throw;
        }
    }

    // With the buffer empty: reads up to Count raw bytes straight into Destination (no time
    // limit; 0 after a Wake()), and up to ReadAheadBytes that follow them into the buffer.
    std::size_t ReadDirect(void* Destination, std::size_t Count) {
        ITransport& Channel = Open();
        if (Buffer.size() < ReadAheadBytes)
            Buffer.resize(ReadAheadBytes);
        try {
            // A read that came back short emptied the socket: wait for more before reading again.
            if (DirectShort && !Channel.WaitReadable(-1))
                return 0;
            const std::size_t Got = Channel.ReadSomeScattered(Destination, Count, Buffer.data(), ReadAheadBytes, -1);
            DirectShort = Got < Count;
            if (Got > 0) {
                FoundEmpty = {};
                LastReceived = std::chrono::steady_clock::now();
                CountIn(Got);
            }
            if (Got <= Count)
                return Got;
            Head = 0;
            Tail = Got - Count;
            return Count;
        } catch (const EConnectionClosedError&) {
            PeerClosed = true;
            throw;
        }
    }

    // Takes a whole line out of the buffer into Line; false when none is complete. Raises
    // ELineTooLongError once the bytes before a LF exceed MaxLength.
    bool TakeLine(std::size_t MaxLength, std::string& Line) {
        if (!SkipRefusedLine())
            return false;
        const std::size_t Available = Buffered();
        if (Available == 0)
            return false;
        const std::size_t Window = std::min(Available, MaxLength + 1); // a LF may sit at index MaxLength
        if (Scanned < Window) {
            const void* Found = std::memchr(Data() + Scanned, '\n', Window - Scanned);
            if (Found) {
                std::size_t Length = static_cast<const char*>(Found) - Data();
                const std::size_t Used = Length + 1;
                if (Length > 0 && Data()[Length - 1] == '\r')
                    --Length;
                Line = SanitizeUtf8(std::string_view(Data(), Length));
                Consume(Used);
                Scanned = 0;
                return true;
            }
            Scanned = Window;
        }
        if (Available > MaxLength) {
            Skipping = true;
            Scanned = 0;
            SkipRefusedLine();
            throw ELineTooLongError("Max line length exceeded.");
        }
        return false;
    }
};

TTCPClient::TTCPClient() : FState(std::make_unique<TState>()) {}

TTCPClient::~TTCPClient() {
    FState->Drop();
}

void TTCPClient::Connect() {
    FState->Signal->ThrowIfAborted();
    if (FState->IsOpen())
        throw ESocketError("Already connected to " + detail::HostPortText(Host, Port) + ".");
    FState->Install(
        ConnectTransport(Host, Port, TLS, FState->Signal, TConnectTimeouts{ConnectTimeoutMs, HandshakeTimeoutMs},
                         Network));
    FState->ApplySendBufferSize();
    if (OnConnected) {
        try {
            OnConnected();
        } catch (...) {
            FState->Drop();
            throw;
        }
    }
}

void TTCPClient::Attach(std::unique_ptr<ITransport> Transport) {
    FState->Install(std::move(Transport));
    FState->ApplySendBufferSize();
}

bool TTCPClient::Connected() {
    TState& S = *FState;
    if (!S.IsOpen())
        return false;
    if (S.Signal->Aborted()) {
        S.Drop();
        return false;
    }
    S.SkipRefusedLine();
    if (S.Buffered() > 0)
        return true;
    if (!S.PeerClosed && S.RecentlyEmpty())
        return true;
    if (!S.PeerClosed) {
        try {
            // Bytes that only finish a refused line are dropped here as they come, so that they
            // do not count as data waiting: the answer must not depend on how the bytes arrive.
            while (S.Fill(0) > 0) {
                S.SkipRefusedLine();
                if (S.Buffered() > 0)
                    return true;
            }
            return true;
        } catch (const EConnectionClosedError&) {
        } catch (const EAbortedError&) {
        } catch (const ESocketError&) {
        }
    }
    S.Drop();
    return false;
}

void TTCPClient::Disconnect() {
    if (!FState->IsOpen()) {
        FState->Drop();
        return;
    }
    FState->Drop();
    if (OnDisconnected)
        OnDisconnected();
}

void TTCPClient::WriteLn(std::string_view Text) {
    ITransport& Channel = FState->Open();
    // The text and its line end handed over together, without joining them in a copy first
    // where the channel can gather (plain TCP); still one write.
    static constexpr char LineEnd[] = {'\r', '\n'};
    Channel.WriteGathered(Text.data(), Text.size(), LineEnd, sizeof LineEnd);
    FState->CountOut(Text.size() + sizeof LineEnd, 1);
}

void TTCPClient::WriteStream(TStream& Stream, int64_t Count) {
    if (Count < 0)
        throw EArgumentOutOfRangeException("Cannot write " + std::to_string(Count) + " bytes: the count is negative.");
    if (Count == 0)
        return;
    ITransport& Channel = FState->Open();
    std::vector<char>& Gathered = FState->WriteBuffer;
    Gathered.resize(static_cast<std::size_t>(std::min<int64_t>(Count, WriteChunk)));
    for (int64_t Left = Count; Left > 0;) {
        const std::size_t Piece = static_cast<std::size_t>(std::min<int64_t>(Left, Gathered.size()));
        Stream.ReadBuffer(Gathered.data(), Piece);
        Channel.WriteAll(Gathered.data(), Piece);
        FState->CountOut(Piece, 0);
        Left -= static_cast<int64_t>(Piece);
    }
}

void TTCPClient::WriteBytes(std::string_view Head, const void* Body, std::size_t BodyCount, bool MoreFollows) {
    if (Head.empty() && BodyCount == 0)
        return;
    ITransport& Channel = FState->Open();
    if (MoreFollows)
        Channel.WriteGatheredMore(Head.data(), Head.size(), Body, BodyCount);
    else
        Channel.WriteGathered(Head.data(), Head.size(), Body, BodyCount);
    FState->CountOut(Head.size() + BodyCount, static_cast<std::size_t>(std::count(Head.begin(), Head.end(), '\n')));
}

void TTCPClient::WritePieces(std::span<const TWritePiece> Pieces, bool MoreFollows) {
    if (Pieces.empty())
        return;
    ITransport& Channel = FState->Open();
    Channel.WritePieces(Pieces, MoreFollows);
    std::size_t Bytes = 0;
    std::size_t Lines = 0;
    for (const TWritePiece& Piece : Pieces) {
        Bytes += Piece.HeadCount + Piece.BodyCount;
        const auto* Head = static_cast<const char*>(Piece.Head);
        Lines += static_cast<std::size_t>(std::count(Head, Head + Piece.HeadCount, '\n'));
    }
    FState->CountOut(Bytes, Lines);
}

std::string TTCPClient::ReadLn() {
    TState& S = *FState;
    std::string Line;
    for (;;) {
        if (S.TakeLine(MaxLineLength, Line)) {
            S.LinesIn.fetch_add(1, std::memory_order_relaxed);
            return Line;
        }
        try {
            S.Fill(-1); // 0 after a Wake(): this read has no time limit, so it keeps waiting
        } catch (const EConnectionClosedError&) {
            // A line cut by the close can never be completed.
            S.ClearBuffer();
            throw;
        }
    }
}

std::string TTCPClient::ReadLnWait(int TimeoutMs) {
    TState& S = *FState;
    const detail::TDeadline Deadline(TimeoutMs < 0 ? 0 : TimeoutMs);
    std::string Line;
    for (;;) {
        if (S.TakeLine(MaxLineLength, Line)) {
            S.LinesIn.fetch_add(1, std::memory_order_relaxed);
            return Line;
        }
        try {
            if (S.Fill(Deadline.RemainingMs()) == 0)
                return {};
        } catch (const EConnectionClosedError&) {
            S.ClearBuffer();
            throw;
        }
    }
}

bool TTCPClient::HasBufferedLine() const {
    const TState& S = *FState;
    if (S.Buffered() == 0)
        return false;
    const char* Start = S.Data();
    std::size_t Available = S.Buffered();
    if (S.Skipping) {
        const void* End = std::memchr(Start, '\n', Available);
        if (!End)
            return false;
        const std::size_t Skipped = static_cast<const char*>(End) - Start + 1;
        Start += Skipped;
        Available -= Skipped;
        if (Available == 0)
            return false;
    }
    // An over-long line also answers at once (with an error), so it counts.
    return Available > MaxLineLength || std::memchr(Start, '\n', std::min(Available, MaxLineLength + 1)) != nullptr;
}

void TTCPClient::ReadStream(TStream& Stream, int64_t Count) {
    const auto Sink = [&Stream](const char* Bytes, std::size_t Length) { Stream.Write(Bytes, Length); };
    // Appended to memory, the bytes not yet buffered are received straight into the stream.
    auto* Memory = dynamic_cast<TMemoryStream*>(&Stream);
    TransferRaw(Count, Sink, Memory != nullptr && Memory->Position() == Memory->Size() ? Memory : nullptr);
}

void TTCPClient::Discard(int64_t Count) {
    TransferRaw(Count, [](const char*, std::size_t) {});
}

void TTCPClient::TransferRaw(int64_t Count, const std::function<void(const char*, std::size_t)>& Sink,
                             TMemoryStream* Direct) {
    if (Count < 0)
        throw EArgumentOutOfRangeException("Cannot read " + std::to_string(Count) + " bytes: the count is negative.");
    TState& S = *FState;
    S.Open();
    // Raw bytes begin after the rest of a refused line, like any other read.
    while (!S.SkipRefusedLine())
        S.Fill(-1);
    int64_t Left = Count;
    try {
        while (Left > 0) {
            if (S.Buffered() == 0 && Direct != nullptr) {
                const std::size_t Piece = static_cast<std::size_t>(std::min<int64_t>(Left, DirectChunk));
                Left -= static_cast<int64_t>(Direct->AppendInPlace(
                    Piece, [&S](uint8_t* Destination, std::size_t Room) { return S.ReadDirect(Destination, Room); }));
                continue;
            }
            // A full chunk: what arrives beyond the block (the next lines) stays buffered.
            if (S.Buffered() == 0 && S.Fill(-1) == 0)
                continue;
            const std::size_t Piece = static_cast<std::size_t>(std::min<int64_t>(Left, S.Buffered()));
            Sink(S.Data(), Piece);
            S.Consume(Piece);
            Left -= static_cast<int64_t>(Piece);
        }
        S.SmallNextFill = Direct != nullptr;
    } catch (const EConnectionClosedError&) {
        throw EConnectionClosedError("The connection closed after " + std::to_string(Count - Left) + " of " +
                                     std::to_string(Count) + " raw bytes.");
    }
}

void TTCPClient::SetSendBufferSize(int Bytes) {
    FState->SendBufferSize = Bytes;
    FState->ApplySendBufferSize();
}

int TTCPClient::SendBufferSize() const {
    return FState->SendBufferSize;
}

void TTCPClient::SetStepDeadline(uint32_t TimeoutMs, std::string What) {
    FState->Signal->SetStepDeadline(TimeoutMs, std::move(What));
}

void TTCPClient::ClearStepDeadline() noexcept {
    FState->Signal->ClearStepDeadline();
}

void TTCPClient::SetReadStallLimit(uint32_t Ms) noexcept {
    FState->Signal->SetReadStallLimit(Ms);
}

void TTCPClient::SetWriteStallLimit(uint32_t Ms) noexcept {
    FState->Signal->SetWriteStallLimit(Ms);
}

TTCPClient::TTraffic TTCPClient::Traffic() const noexcept {
    const TState& S = *FState;
    TTraffic Result;
    Result.BytesIn = S.BytesIn.load(std::memory_order_relaxed);
    Result.BytesOut = S.BytesOut.load(std::memory_order_relaxed);
    Result.LinesIn = S.LinesIn.load(std::memory_order_relaxed);
    Result.LinesOut = S.LinesOut.load(std::memory_order_relaxed);
    if (const auto Ticks = S.LastByteTicks.load(std::memory_order_relaxed); Ticks != 0)
        Result.LastByte = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(Ticks));
    return Result;
}

std::chrono::steady_clock::time_point TTCPClient::LastReceived() const {
    return FState->LastReceived;
}

void TTCPClient::Wake() noexcept {
    // An open transport waits on the connection's signal itself (it was made with it): waking
    // it is one write. Without one (connecting), the signal is woken directly.
    std::lock_guard Guard(FState->TransportLock);
    if (FState->Transport)
        FState->Transport->Wake();
    else
        FState->Signal->Wake();
}

void TTCPClient::Abort() noexcept {
    FState->Signal->Abort();
    std::lock_guard Guard(FState->TransportLock);
    if (FState->Transport)
        FState->Transport->Abort();
}

std::string TTCPClient::PeerAddress() const {
    return FState->IsOpen() ? FState->Transport->PeerAddress() : "";
}

} // namespace linkwell
