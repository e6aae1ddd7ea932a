// Fuzz target: line framing and item/field cutting.
//
// Input: the first byte picks how the rest arrives: its low 7 bits give the fragment size (0: the
// whole rest in one piece), its high bit reads lines with the 0 ms wait instead of the blocking
// read. The rest is the byte stream from a peer. It is read through TTCPClient (attached to an
// in-memory transport) the way the connection thread reads it: lines, and for a data block its
// size line and raw bytes. Every line goes through the wire codec's cutting functions.
//
// Checked besides memory safety:
//  - framing does not depend on how the bytes are cut: the lines, refusals and blocks read from
//    the fragments equal those read from the whole stream in one piece;
//  - no line holds an LF, and none is longer than the limit allows;
//  - lines the client formats read back as written (offer, first-block header, chat, command).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "linkwell/engine/Protocol.h"
#include "linkwell/net/TCPClient.h"
#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Stream.h"
#include "linkwell/platform/Text.h"
#include "support/FuzzCheck.h"
#include "support/MemoryTransport.h"

using namespace linkwell;
namespace proto = linkwell::protocol;

namespace {

// Invalid UTF-8 is replaced by U+FFFD (3 bytes) per bad byte at worst.
constexpr std::size_t MaxDecodedLine = 3 * TTCPClient::DefaultMaxLineLength;

void CutLine(std::string_view Line) {
    std::string_view Stripped = proto::Strip(Line);
    proto::IsPing(Stripped);
    std::vector<std::string> Items = proto::SplitItems(Stripped);
    for (const std::string& Item : Items) {
        proto::ReadInt32(Item, -1);
        proto::ReadInt64(Item, -1);
    }
    proto::ItemInt32(Items, 0, -1);
    proto::ItemInt32(Items, 3, 0);
    proto::CutFileNameAndArguments(Stripped);
    proto::CutChatText(Stripped);
    if (Items.size() > 2)
        proto::CutCommandArguments(Stripped, Items[2]);
    try {
        proto::ParseSizeLine(Stripped);
    } catch (const EConvertError&) {
    }
}

// Reads the whole stream as the connection thread would and returns what it met, one entry per
// line, refusal, block and end.
std::vector<std::string> ReadAll(std::string_view Stream, std::size_t FragmentSize, bool WaitMode) {
    auto Transport = std::make_unique<fuzz::TMemoryTransport>();
    if (FragmentSize == 0)
        Transport->AddFragment(Stream);
    else
        Transport->AddFragmented(Stream, FragmentSize);
    TTCPClient Client;
    Client.Attach(std::move(Transport));

    std::vector<std::string> Events;
    std::size_t Turns = 0;
    const std::size_t MaxTurns = 4 * Stream.size() + 64;
    while (true) {
        LW_FUZZ_CHECK(++Turns <= MaxTurns); // the reader must make progress
        std::string Line;
        try {
            if (!Client.Connected()) {
                Events.push_back("end");
                break;
            }
            Line = WaitMode ? Client.ReadLnWait(0) : Client.ReadLn();
        } catch (const ELineTooLongError&) {
            Events.push_back("too long");
            continue;
        } catch (const EConnectionClosedError&) {
            Events.push_back("closed");
            break;
        }
        LW_FUZZ_CHECK(Line.find('\n') == std::string::npos);
        LW_FUZZ_CHECK(Line.size() <= MaxDecodedLine);
        if (Line.empty() && WaitMode)
            continue; // no whole line yet, or an empty line: not told apart in this mode
        if (!Line.empty())
            Events.push_back("line " + Line);
        CutLine(Line);

        std::string_view Stripped = proto::Strip(Line);
        std::vector<std::string> Items = proto::SplitItems(Stripped);
        if (Items.size() < 2 || !proto::SameText(Items[1], proto::CodeBlock))
            continue;
        // A data block: the size line, then exactly that many raw bytes.
        try {
            std::string SizeLine = Client.ReadLn();
            int64_t Size = proto::ParseSizeLine(proto::Strip(SizeLine));
            if (Size < 0) {
                Events.push_back("negative size");
                continue;
            }
            TMemoryStream Block;
            if (Items.size() >= 3)
                Client.ReadStream(Block, Size);
            else
                Client.Discard(Size);
            LW_FUZZ_CHECK(Items.size() < 3 || Block.Size() == Size);
            Events.push_back("block " + std::to_string(Size) + " " +
                             std::string(reinterpret_cast<const char*>(Block.Memory()), Block.Bytes().size()));
        } catch (const EConvertError&) {
            Events.push_back("bad size line");
        } catch (const ELineTooLongError&) {
            Events.push_back("too long size line");
        } catch (const EConnectionClosedError&) {
            Events.push_back("closed in block");
            break;
        }
    }
    return Events;
}

bool ValidUtf8(std::string_view Text) {
    return SanitizeUtf8(Text) == Text;
}

std::string RightStrip(std::string_view Text) {
    while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= 0x20)
        Text.remove_suffix(1);
    return std::string(Text);
}

// Lines the client writes must read back as written: the codec's formatting and cutting agree.
void CheckRoundTrips(std::string_view Data) {
    if (Data.size() < 8)
        return;
    const int32_t ID =
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(Data[0])) << 24 |
                             static_cast<uint32_t>(static_cast<uint8_t>(Data[1])) << 8 | static_cast<uint8_t>(Data[2]));
    std::string_view Rest = Data.substr(3);
    const std::size_t Cut1 = Rest.size() / 3;
    const std::size_t Cut2 = 2 * Rest.size() / 3;
    std::string Name(Rest.substr(0, Cut1));
    std::string Word(Rest.substr(Cut1, Cut2 - Cut1));
    std::string Text(Rest.substr(Cut2));
    if (!ValidUtf8(Name) || !ValidUtf8(Word) || !ValidUtf8(Text))
        return;

    // Offer and first-block header: a file name without double quotes, any Arguments.
    if (Name.find('"') == std::string::npos) {
        const std::string Expected = RightStrip(proto::OneLine(Text));
        for (const std::string& Line :
             {proto::FormatOfferWithStart(ID, 5, 100, 0, Name, Text),
              proto::FormatFirstBlockHeader(ID, 5, 100, Name, Text), proto::FormatOffer(ID, 5, 100, Name, Text)}) {
            LW_FUZZ_CHECK(Line.find('\n') == std::string::npos && Line.find('\r') == std::string::npos);
            std::string_view Stripped = proto::Strip(Line);
            std::vector<std::string> Items = proto::SplitItems(Stripped);
            LW_FUZZ_CHECK(Items.size() >= 4);
            LW_FUZZ_CHECK(proto::ReadInt32(Items[0], 0) == ID);
            proto::TQuotedFields Fields = proto::CutFileNameAndArguments(Stripped);
            LW_FUZZ_CHECK(Fields.FileName == proto::OneLine(Name));
            LW_FUZZ_CHECK(Fields.Arguments == Expected);
        }
    }
    // Chat.
    {
        std::string Line = proto::FormatChat(Text);
        std::string_view Stripped = proto::Strip(Line);
        LW_FUZZ_CHECK(proto::CutChatText(Stripped) == RightStrip(proto::OneLine(Text)));
    }
    // Command: one word that is not a quoted item.
    bool OneWord = !Word.empty() && Word[0] != '"';
    for (char C : Word)
        OneWord = OneWord && static_cast<unsigned char>(C) > 0x20;
    if (OneWord) {
        std::string Line = proto::FormatCommand(ID, Word, Text);
        std::string_view Stripped = proto::Strip(Line);
        std::vector<std::string> Items = proto::SplitItems(Stripped);
        LW_FUZZ_CHECK(Items.size() >= 3 && Items[2] == Word);
        LW_FUZZ_CHECK(proto::SameText(Items[1], proto::CodeCommand));
        LW_FUZZ_CHECK(proto::CutCommandArguments(Stripped, Items[2]) == RightStrip(proto::OneLine(Text)));
    }
}

// Prints where two event lists part (for a failing input).
void ShowDifference(const std::vector<std::string>& Whole, const std::vector<std::string>& Cut) {
    std::size_t I = 0;
    while (I < Whole.size() && I < Cut.size() && Whole[I] == Cut[I])
        ++I;
    auto Show = [](const std::vector<std::string>& Events, std::size_t At) {
        return At < Events.size() ? Events[At].substr(0, 120) : std::string("(none)");
    };
    std::fprintf(stderr, "event %zu differs:\n  whole: %s\n  cut:   %s\n", I, Show(Whole, I).c_str(),
                 Show(Cut, I).c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
    if (Size < 1)
        return 0;
    const std::size_t FragmentSize = Data[0] & 0x7F;
    const bool WaitMode = (Data[0] & 0x80) != 0;
    std::string_view Stream(reinterpret_cast<const char*>(Data) + 1, Size - 1);

    std::vector<std::string> Whole = ReadAll(Stream, 0, false);
    if (FragmentSize != 0 || WaitMode) {
        // Empty lines are left out of both lists (the wait mode cannot tell them from "no line").
        std::vector<std::string> Cut = ReadAll(Stream, FragmentSize, WaitMode);
        if (Cut != Whole)
            ShowDifference(Whole, Cut);
        LW_FUZZ_CHECK(Cut == Whole);
    }
    CheckRoundTrips(Stream);
    return 0;
}
