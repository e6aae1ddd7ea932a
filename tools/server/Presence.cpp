#include <algorithm>

#include "linkwell/platform/Guid.h"
#include "server/ServerImpl.h"

// Presence: marks every logged-in client's view of the others out of date when someone joins or
// leaves, and sends each a client-list document, paced so that all documents together stay
// within the options' byte rate.

namespace linkwell::server {

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
const auto ClientListNames = std::make_shared<const TTransferNames>(TTransferNames{ClientListFileName, "0"});

// A client's line in the client-list documents. Made from its record when a list is made
// rather than kept beside it: what a thousand idle clients hold is their records alone.
std::string ListLineOf(const TConnectedClient& Client) {
    return GUIDToString(Client.ID) + ",LOGINNAME=" + Client.LoginName + ",USERNAME=" + Client.UserName +
           ",IPADDRESS=" + Client.IPAddress + "\r\n";
}

} // namespace

void TLinkwellServer::TImpl::PresenceChanged() {
    ++ListGeneration;
    for (auto& [Serial, Connection] : Connections) {
        if (Connection->LoggedIn()) {
            Connection->ClientListDirty = true;
        }
    }
    ListsPending = true;
}

// Starts a client-list document for every client whose view is out of date, unless one is
// still on its way to it or the last one left too recently. The document takes its bytes when
// its first block is queued (BindClientList), so a client that does not read holds no list of
// its own: what waits for it is the newest list, which every such client shares.
void TLinkwellServer::TImpl::SendClientLists(TClock::time_point Now) {
    ListsPending = false;
    NextListDue = TClock::time_point::max();
    // A full round of documents is about LoggedInCount * (ListBytes + RemoteBytes) bytes.
    double RoundSeconds = static_cast<double>(LoggedInCount) * static_cast<double>(ListBytes + RemoteBytes) /
                          static_cast<double>(std::max<std::size_t>(Options.ClientListBytesPerSecond, 1));
    auto Spacing = std::max<TClock::duration>(
        Options.ClientListInterval,
        std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(RoundSeconds)));
    for (auto& [Serial, Connection] : Connections) {
        if (!Connection->LoggedIn() || !Connection->ClientListDirty || Connection->ClientListID != 0) {
            continue;
        }
        if (Connection->LastClientList != TClock::time_point{} && Now - Connection->LastClientList < Spacing) {
            NextListDue = std::min(NextListDue, Connection->LastClientList + Spacing);
            continue;
        }
        TOutgoingTransfer Transfer;
        Transfer.ID = NewOutgoingID(*Connection);
        Transfer.DataType = ClientListDataType;
        Transfer.Names = ClientListNames;
        Transfer.Accepted = true;
        Transfer.IsClientList = true;
        Transfer.OfferedAt = Now;
        Connection->ClientListID = Transfer.ID;
        Connection->Outgoing.emplace(Transfer.ID, std::move(Transfer));
        Connection->ClientListDirty = false;
        Connection->LastClientList = Now;
    }
}

// Gives a client-list document whose first block is due the newest list, made once per change
// of presence and shared by every document that starts while it is current; the recipient's own
// line is left out by its range.
void TLinkwellServer::TImpl::BindClientList(TServerConnection& Connection, TOutgoingTransfer& Transfer) {
    if (!ListSnapshot || SnapshotGeneration != ListGeneration) {
        ListSnapshot.reset(); // its bytes go now unless a started document still sends them
        TByteVector List(ByteOrderMark.begin(), ByteOrderMark.end());
        List.reserve(ByteOrderMark.size() + ListBytes + RemoteBytes);
        for (auto& [Serial, Other] : Connections) {
            if (Other->LoggedIn()) {
                Other->ListLineGeneration = ListGeneration;
                Other->ListLineAt = List.size();
                const std::string Line = ListLineOf(*Other->Client);
                List.insert(List.end(), Line.begin(), Line.end());
            }
        }
        for (const auto& [ID, Remote] : Network->Remote()) {
            List.insert(List.end(), Remote.ListLine.begin(), Remote.ListLine.end());
        }
        auto Bytes = static_cast<int64_t>(List.size());
        ListSnapshot = std::make_shared<const TPayloadStore>(std::move(List), TPayloadReservation(ListHeld, {}, Bytes));
        SnapshotGeneration = ListGeneration;
    }
    Transfer.Payload = ListSnapshot;
    bool Listed = Connection.ListLineGeneration == SnapshotGeneration;
    Transfer.SkipAt = Listed ? Connection.ListLineAt : 0;
    Transfer.SkipLength = Listed ? Connection.ListLineLength : 0;
    // The document shows the newest view: a change since it was started needs no other.
    Connection.ClientListDirty = false;
}

void TLinkwellServer::TImpl::Joined(TServerConnection& Connection) {
    const TConnectedClient& Client = *Connection.Client;
    std::string Line = ListLineOf(Client);
    Connection.ListLineLength = Line.size();
    UserNames.insert(Connection.UserNameKey);
    ++LoggedInCount;
    ListBytes += Connection.ListLineLength;
    PublishCounts();
    PresenceChanged();
    Network->Joined(GUIDToString(Client.ID), TRemoteClient{Client.UserName, std::move(Line)});
}

void TLinkwellServer::TImpl::Left(TServerConnection& Connection) {
    UserNames.erase(Connection.UserNameKey);
    --LoggedInCount;
    ListBytes -= Connection.ListLineLength;
    PresenceChanged();
    Network->Left(GUIDToString(Connection.Client->ID));
    Network->ReleaseUserName(Connection.UserNameKey);
}

void TLinkwellServer::TImpl::RemoteClientsChanged() {
    RemoteBytes = 0;
    for (const auto& [ID, Remote] : Network->Remote()) {
        RemoteBytes += Remote.ListLine.size();
    }
    PresenceChanged();
}

} // namespace linkwell::server
