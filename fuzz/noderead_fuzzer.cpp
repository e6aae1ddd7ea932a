// Fuzz target: what a server node reads from Redis, which any process that reaches Redis may have
// written: messages on the presence, chat and upload channels, entries of the presence hashes,
// versions and the lengths chunks must have.
//
// Input: the first byte picks what the rest is:
//   0 a presence message    1 a chat message    2 an upload message
//   3 a presence-hash entry: its field, a NUL byte, its value    4 a hash version
// Checked besides memory safety: what is accepted is what a node could have written (formatting
// it again gives the same bytes, and parsing those gives the same value), a chat line, user name,
// list line, file name and arguments hold no line break or control character beyond the list
// line's own CR LF, and an upload's chunk count and chunk lengths agree with its size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/Names.h"
#include "server/NodeMessages.h"
#include "server/ServerConnection.h"
#include "support/FuzzCheck.h"

using namespace linkwell::server;

namespace {

bool HasControl(std::string_view Text) {
    for (char C : Text) {
        auto U = static_cast<unsigned char>(C);
        if (U < 0x20 || U == 0x7F) {
            return true;
        }
    }
    return false;
}

void CheckClient(const TRemoteClient& Client) {
    LW_FUZZ_CHECK(UserNameProblem(Client.UserName).empty());
    LW_FUZZ_CHECK(Client.ListLine.size() >= 2 && Client.ListLine.substr(Client.ListLine.size() - 2) == "\r\n");
    LW_FUZZ_CHECK(!HasControl(std::string_view(Client.ListLine).substr(0, Client.ListLine.size() - 2)));
}

void Presence(std::string_view Text) {
    std::string Problem;
    auto Message = ParsePresence(Text, Problem);
    LW_FUZZ_CHECK(Message.has_value() == Problem.empty());
    if (!Message) {
        return;
    }
    LW_FUZZ_CHECK(IsNodeID(Message->Node));
    std::string Again = Message->Kind == 'J'   ? FormatJoin(Message->Node, Message->Version, Message->ClientID, Message->Client)
                        : Message->Kind == 'L' ? FormatLeave(Message->Node, Message->Version, Message->ClientID)
                                               : FormatNodeDone(Message->Node);
    LW_FUZZ_CHECK(Again == Text);
    if (Message->Kind == 'J') {
        CheckClient(Message->Client);
    }
}

void Chat(std::string_view Text) {
    std::string Problem;
    auto Message = ParseChatMessage(Text, Problem);
    LW_FUZZ_CHECK(Message.has_value() == Problem.empty());
    if (!Message) {
        return;
    }
    LW_FUZZ_CHECK(FormatChatMessage(Message->Node, Message->Line) == Text);
    LW_FUZZ_CHECK(FitsOneLine(Message->Line) && !HasControl(Message->Line));
    LW_FUZZ_CHECK(Message->Line.rfind("0 111 ", 0) == 0);
    LW_FUZZ_CHECK(RelayableText(Message->Line) == Message->Line);
}

void Upload(std::string_view Text) {
    std::string Problem;
    auto Message = ParseUploadMessage(Text, Problem);
    LW_FUZZ_CHECK(Message.has_value() == Problem.empty());
    if (!Message) {
        return;
    }
    std::string Again = Message->Kind == 'X' ? FormatUploadDone(Message->Upload) : FormatUploadReady(*Message);
    LW_FUZZ_CHECK(Again == Text);
    if (Message->Kind == 'X') {
        return;
    }
    LW_FUZZ_CHECK(Message->Size >= 0 && Message->DataType != ClientListDataType);
    LW_FUZZ_CHECK(Message->Chunks == ChunkCount(Message->Size));
    auto Covered = static_cast<uint64_t>(Message->Chunks) * NodeChunkBytes;
    LW_FUZZ_CHECK(Covered >= static_cast<uint64_t>(Message->Size) &&
                  Covered < static_cast<uint64_t>(Message->Size) + NodeChunkBytes);
    if (Message->Chunks > 0) {
        std::size_t Last = ChunkLength(Message->Size, Message->Chunks - 1);
        LW_FUZZ_CHECK(Last >= 1 && Last <= NodeChunkBytes);
        LW_FUZZ_CHECK(ChunkLength(Message->Size, Message->Chunks) == 0);
        LW_FUZZ_CHECK(Message->Chunks == 1 || ChunkLength(Message->Size, 0) == NodeChunkBytes);
    }
    LW_FUZZ_CHECK(NameProblem(Message->Login).empty());
    LW_FUZZ_CHECK(!HasControl(Message->FileName) && !HasControl(Message->Arguments));
}

void Entry(std::string_view Text) {
    std::size_t Nul = Text.find('\0');
    if (Nul == std::string_view::npos) {
        return;
    }
    std::string Problem;
    auto Client = ParseClientEntry(Text.substr(0, Nul), Text.substr(Nul + 1), Problem);
    LW_FUZZ_CHECK(Client.has_value() == Problem.empty());
    if (Client) {
        LW_FUZZ_CHECK(FormatClientEntry(*Client) == Text.substr(Nul + 1));
        CheckClient(*Client);
    }
}

void Version(std::string_view Text) {
    auto Value = ParseVersion(Text);
    if (Value) {
        LW_FUZZ_CHECK(*Value >= 0 && std::to_string(*Value) == Text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
    if (Size == 0) {
        return 0;
    }
    std::string_view Text(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    switch (Data[0] % 5) {
    case 0: Presence(Text); break;
    case 1: Chat(Text); break;
    case 2: Upload(Text); break;
    case 3: Entry(Text); break;
    default: Version(Text); break;
    }
    return 0;
}
