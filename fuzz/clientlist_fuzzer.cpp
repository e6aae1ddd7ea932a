// Fuzz target: client-list documents, decoded and merged by the component's poll.
//
// Input: the first byte says where the rest is cut into two documents. Both are posted, as the
// connection thread posts them, to the component's incoming queue as TMessageBinaryMemory of data
// type 1000, and each is applied by CheckIncomingMessages (decoding, then
// TClientList::AssignUpdate with the join and leave events).
//
// Checked besides memory safety, against a model of the merge: the join events name exactly the
// new IDs in document order, the leave events exactly the clients the document no longer names,
// from the last to the first; the list afterwards is the kept clients in their old order and then
// the new ones, and Find agrees with it. A document with a malformed line raises a conversion
// error after the joins of the lines before it, and removes nobody.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "linkwell/component/Linkwell.h"
#include "linkwell/component/LinkwellClientList.h"
#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Text.h"
#include "support/FuzzCheck.h"

using namespace linkwell;

namespace {

std::vector<TGUID> ListIDs(const TClientList& List) {
    std::vector<TGUID> IDs;
    for (const auto& Client : List.Clients())
        IDs.push_back(Client->ID);
    return IDs;
}

bool Contains(const std::vector<TGUID>& IDs, const TGUID& ID) {
    return std::find(IDs.begin(), IDs.end(), ID) != IDs.end();
}

void ApplyAndCheck(TLinkwellClient& Client, std::string_view Document, std::vector<TGUID>& Joined,
                   std::vector<TGUID>& Left) {
    const std::vector<TGUID> Before = ListIDs(*Client.ClientList);

    // The model: the IDs of the lines up to the first malformed one.
    std::vector<TGUID> LineIDs;
    bool Malformed = false;
    for (const std::string& Line : LoadStringsFromBytes(Document)) {
        try {
            LineIDs.push_back(TClientList::ExtractID(Line));
        } catch (const EConvertError&) {
            Malformed = true;
            break;
        }
    }
    std::vector<TGUID> ExpectedJoins;
    for (const TGUID& ID : LineIDs)
        if (!Contains(Before, ID) && !Contains(ExpectedJoins, ID))
            ExpectedJoins.push_back(ID);
    std::vector<TGUID> ExpectedLeaves;
    std::vector<TGUID> ExpectedAfter;
    if (!Malformed) {
        for (auto It = Before.rbegin(); It != Before.rend(); ++It)
            if (!Contains(LineIDs, *It))
                ExpectedLeaves.push_back(*It);
        for (const TGUID& ID : Before)
            if (Contains(LineIDs, ID))
                ExpectedAfter.push_back(ID);
    } else {
        ExpectedAfter = Before;
    }
    ExpectedAfter.insert(ExpectedAfter.end(), ExpectedJoins.begin(), ExpectedJoins.end());

    auto Message = std::make_unique<TMessageBinaryMemory>();
    Message->DataType = TLinkwellClient::ClientListDataType;
    Message->Data->Write(Document.data(), Document.size());
    Message->TotalSize = static_cast<int64_t>(Document.size());
    Message->Unannounced = true; // as the connection thread marks a document the server pushed
    Client.IncomingMessageQueue->Add(std::move(Message));

    Joined.clear();
    Left.clear();
    bool Raised = false;
    try {
        Client.CheckIncomingMessages();
    } catch (const EConvertError&) {
        Raised = true;
    }
    LW_FUZZ_CHECK(Raised == Malformed);
    LW_FUZZ_CHECK(Client.IncomingMessageQueue->Count() == 0);
    LW_FUZZ_CHECK(Joined == ExpectedJoins);
    LW_FUZZ_CHECK(Left == ExpectedLeaves);
    LW_FUZZ_CHECK(ListIDs(*Client.ClientList) == ExpectedAfter);
    for (const auto& Known : Client.ClientList->Clients())
        LW_FUZZ_CHECK(Client.ClientList->Find(Known->ID) == Known.get());
    for (const TGUID& Gone : ExpectedLeaves)
        LW_FUZZ_CHECK(Client.ClientList->Find(Gone) == nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
    if (Size < 1)
        return 0;
    std::string_view Rest(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    const std::size_t Cut = Rest.size() * Data[0] / 255;

    TLinkwellClient Client;
    std::vector<TGUID> Joined;
    std::vector<TGUID> Left;
    bool InEvent = false;
    Client.SetOnClientConnected([&](TObject* Sender, TClient* Joiner) {
        LW_FUZZ_CHECK(Sender == &Client && Joiner != nullptr && !InEvent);
        InEvent = true;
        // A handler may look the client up while the list's lock is held.
        LW_FUZZ_CHECK(Client.ClientList->Find(Joiner->ID) == Joiner);
        Joined.push_back(Joiner->ID);
        InEvent = false;
    });
    Client.SetOnClientDisconnected([&](TObject* Sender, TClient* Leaver) {
        LW_FUZZ_CHECK(Sender == &Client && Leaver != nullptr);
        Left.push_back(Leaver->ID);
        // Data owned by the client is freed with it.
        Leaver->Data = std::make_unique<TObject>();
    });
    ApplyAndCheck(Client, Rest.substr(0, Cut), Joined, Left);
    ApplyAndCheck(Client, Rest.substr(Cut), Joined, Left);
    return 0;
}
