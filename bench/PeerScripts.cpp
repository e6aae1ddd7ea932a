/*
 * Plays the remote end of a transfer over a link, by hand, and times it with NowNs. The receiving
 * side reads header line, size line and raw bytes in turn until the expected count is reached; the
 * sending side cuts its data into blocks and puts a text head before each. For a download the
 * offer must be accepted before the blocks are pushed. Unexpected lines raise, which ends the
 * script.
 */
#include "PeerScripts.h"

#include <stdexcept>
#include <string>

#include "linkwell/engine/Protocol.h"

namespace linkwell::bench {

namespace {

[[noreturn]] void Fail(const std::string& What) {
    throw std::runtime_error(What);
}

// Offset 0 selects the full header, which carries the total; later blocks carry just the ID. Total
// is the whole transfer, Piece this block. The text ends after the size line, so the raw bytes
// must follow directly.
std::string BlockHead(int32_t ID, int64_t Offset, int64_t Total, int64_t Piece) {
    std::string Head = Offset == 0 ? protocol::FormatFirstBlockHeader(ID, BenchDataType, Total, "bench.bin", "0")
                                   : protocol::FormatShortBlockHeader(ID);
    Head += "\r\n" + protocol::FormatSizeLine(Piece) + "\r\n";
    return Head;
}

// The second item of a stripped line ("<id> <code> ..."), without splitting the whole line.
std::string_view SecondItem(std::string_view Line) {
    // "77 802 7" gives "802". A line without a space gives an empty view, which matches no code.
    // The result points into Line and lives no longer than it.
    const std::size_t First = Line.find(' ');
    if (First == std::string_view::npos)
        return {};
    const std::string_view Rest = Line.substr(First + 1);
    return Rest.substr(0, Rest.find(' '));
}

} // namespace

TPeerResult ReceiveUpload(TLink& Link, int64_t Expected, bool Verify) {
    TPeerResult Result;
    TChecksum Sum;
    int64_t Got = 0;
    while (Got < Expected) {
        // Lines are looked at in place: the peer must cost no more per block than the raw loop's
        // reader, or it would hold the library's figures back.
        const std::string_view Line = protocol::Strip(Link.ReadLineView());
        const std::string_view Code = SecondItem(Line);
        if (Code == protocol::CodeOffer) {
            const std::vector<std::string> Items = protocol::SplitItems(Line);
            // The acceptance repeats the offer's ID. An offer adds nothing to Got, so the loop
            // goes on to the blocks.
            Link.WriteLine(protocol::FormatAcceptance(protocol::ReadInt32(Items[0], 0)));
            continue;
        }
        if (Code != protocol::CodeBlock)
            Fail("peer: unexpected line during an upload: " + std::string(Line.substr(0, 80)));
        const int64_t Size = protocol::ParseSizeLine(protocol::Strip(Link.ReadLineView()));
        // A block may not run past the expected total: with 90 of 100 bytes received, a size of 20
        // raises, as its tail would belong to something else.
        if (Size < 0 || Size > Expected - Got)
            Fail("peer: block size " + std::to_string(Size) + " out of range");
        // The clock starts at the first block, so the login and the offer are not timed. Zero
        // means not started.
        if (Result.Start == 0)
            Result.Start = NowNs();
        // Without Verify the bytes are still read off the link, but Result.Sum is then the
        // checksum of nothing and must not be compared.
        Link.ReadRaw(Size, [&](const uint8_t* Bytes, std::size_t Count) {
            if (Verify)
                Sum.Update(Bytes, Count);
        });
        Got += Size;
    }
    Result.End = NowNs();
    Result.Bytes = Got;
    Result.Sum = Sum.Value();
    return Result;
}

TPeerResult ReceiveRaw(TLink& Link, int64_t Expected) {
    TPeerResult Result;
    TChecksum Sum;
    // The clock starts before the first byte arrives, so waiting for the sender is included here.
    Result.Start = NowNs();
    Link.ReadRaw(Expected, [&Sum](const uint8_t* Bytes, std::size_t Count) { Sum.Update(Bytes, Count); });
    Result.End = NowNs();
    Result.Bytes = Sum.Bytes();
    Result.Sum = Sum.Value();
    return Result;
}

TPeerResult PushDownload(TLink& Link, const std::vector<uint8_t>& Payload, int32_t ID, int BlockBytes) {
    TPeerResult Result;
    Result.Start = NowNs();
    const auto Size = static_cast<int64_t>(Payload.size());
    for (int64_t Offset = 0; Offset < Size;) {
        // 100000 bytes in blocks of 32768 go out as three full blocks and one of 1696. An empty
        // payload sends nothing.
        const int64_t Piece = std::min<int64_t>(BlockBytes, Size - Offset);
        Link.WriteParts(BlockHead(ID, Offset, Size, Piece), Payload.data() + Offset, static_cast<std::size_t>(Piece));
        Offset += Piece;
    }
    Result.End = NowNs();
    Result.Bytes = Size;
    return Result;
}

TPeerResult PushGenerated(TLink& Link, int64_t Size, uint64_t Seed, int32_t ID, int BlockBytes) {
    TPeerResult Result;
    Result.Start = NowNs();
    // One buffer serves all blocks. Filling it falls inside the timed span, unlike in
    // PushDownload, where the payload is ready beforehand.
    std::vector<uint8_t> Block(static_cast<std::size_t>(BlockBytes));
    for (int64_t Offset = 0; Offset < Size;) {
        const int64_t Piece = std::min<int64_t>(BlockBytes, Size - Offset);
        FillPattern(Block.data(), Offset, static_cast<std::size_t>(Piece), Seed);
        Link.WriteParts(BlockHead(ID, Offset, Size, Piece), Block.data(), static_cast<std::size_t>(Piece));
        Offset += Piece;
    }
    Result.End = NowNs();
    Result.Bytes = Size;
    return Result;
}

void OfferAndAwaitAcceptance(TLink& Link, int32_t ID, int64_t Size) {
    Link.WriteLine(protocol::FormatOfferWithStart(ID, BenchDataType, Size, 0, "bench.bin", "0"));
    const std::string Answer = Link.ReadLine();
    // The answer must match exactly; another line, even a valid one, raises.
    if (Answer != protocol::FormatAcceptance(ID))
        Fail("peer: expected the acceptance of " + std::to_string(ID) + ", got " + Answer.substr(0, 80));
}

} // namespace linkwell::bench
