#include "PeerScripts.h"

#include <stdexcept>
#include <string>

#include "linkwell/engine/Protocol.h"

namespace linkwell::bench {

namespace {

[[noreturn]] void Fail(const std::string& What) {
    throw std::runtime_error(What);
}

std::string BlockHead(int32_t ID, int64_t Offset, int64_t Total, int64_t Piece) {
    std::string Head = Offset == 0 ? protocol::FormatFirstBlockHeader(ID, BenchDataType, Total, "bench.bin", "0")
                                   : protocol::FormatShortBlockHeader(ID);
    Head += "\r\n" + protocol::FormatSizeLine(Piece) + "\r\n";
    return Head;
}

} // namespace

TPeerResult ReceiveUpload(TLink& Link, int64_t Expected, bool Verify) {
    TPeerResult Result;
    TChecksum Sum;
    int64_t Got = 0;
    while (Got < Expected) {
        const std::string Line = Link.ReadLine();
        const std::vector<std::string> Items = protocol::SplitItems(protocol::Strip(Line));
        if (Items.size() >= 2 && Items[1] == protocol::CodeOffer) {
            Link.WriteLine(protocol::FormatAcceptance(protocol::ReadInt32(Items[0], 0)));
            continue;
        }
        if (Items.size() < 2 || Items[1] != protocol::CodeBlock)
            Fail("peer: unexpected line during an upload: " + Line.substr(0, 80));
        const int64_t Size = protocol::ParseSizeLine(protocol::Strip(Link.ReadLine()));
        if (Size < 0 || Size > Expected - Got)
            Fail("peer: block size " + std::to_string(Size) + " out of range");
        if (Result.Start == 0)
            Result.Start = NowNs();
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
    if (Answer != protocol::FormatAcceptance(ID))
        Fail("peer: expected the acceptance of " + std::to_string(ID) + ", got " + Answer.substr(0, 80));
}

} // namespace linkwell::bench
