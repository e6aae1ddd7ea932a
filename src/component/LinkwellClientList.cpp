#include "linkwell/component/LinkwellClientList.h"

#include <algorithm>
#include <string_view>

#include "linkwell/component/Linkwell.h"
#include "linkwell/platform/Errors.h"

namespace linkwell {

namespace {

constexpr std::string_view KeyUserName = ",USERNAME=";
constexpr std::string_view KeyIPAddress = ",IPADDRESS=";
constexpr std::size_t GUIDTextLength = 38; // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
constexpr int64_t LoginNamePosition = 50;

// Lines are UTF-8; positions count code points. A byte that is not a continuation byte
// (10xxxxxx) starts a code point, which also gives every stray byte of invalid text a position.
bool StartsCodePoint(char C) {
    return (static_cast<unsigned char>(C) & 0xC0) != 0x80;
}

// The byte offset at which the code point with 0-based index Index starts, or Text.size() when
// the text has fewer code points.
std::size_t ByteOffsetOf(std::string_view Text, int64_t Index) {
    int64_t Seen = -1;
    for (std::size_t I = 0; I < Text.size(); ++I) {
        if (StartsCodePoint(Text[I]) && ++Seen == Index)
            return I;
    }
    return Text.size();
}

// Count code points starting at 1-based position Start; empty when Count <= 0 or Start lies
// beyond the end; a count that runs past the end stops at the end. Start is at least 1 for every
// caller (the smallest is 10, for a missing ",USERNAME=").
std::string CopyCodePoints(std::string_view Text, int64_t Start, int64_t Count) {
    if (Count <= 0 || Start < 1)
        return {};
    const std::size_t From = ByteOffsetOf(Text, Start - 1);
    if (From >= Text.size())
        return {};
    const std::string_view Rest = Text.substr(From);
    return std::string(Rest.substr(0, ByteOffsetOf(Rest, Count)));
}

// The 1-based code point position of the first occurrence of Key (ASCII), 0 when absent. An ASCII
// match in UTF-8 always starts on a code point.
int64_t CodePointPos(std::string_view Text, std::string_view Key) {
    const std::size_t At = Text.find(Key);
    if (At == std::string_view::npos)
        return 0;
    int64_t Position = 0;
    for (std::size_t I = 0; I <= At; ++I) {
        if (StartsCodePoint(Text[I]))
            ++Position;
    }
    return Position;
}

// Marks the list as raising events for the lifetime of the guard.
class TUpdatingGuard {
public:
    explicit TUpdatingGuard(bool& Flag) : FFlag(Flag) { FFlag = true; }
    ~TUpdatingGuard() { FFlag = false; }
    TUpdatingGuard(const TUpdatingGuard&) = delete;
    TUpdatingGuard& operator=(const TUpdatingGuard&) = delete;

private:
    bool& FFlag;
};

} // namespace

TClient::~TClient() {
    Data.reset();
}

TClientList::TClientList(TLinkwellClient* _Parent) : Parent(_Parent) {}

TClientList::~TClientList() {
    Clear();
}

TClient* TClientList::Find(const TGUID& ID) const {
    const auto It = FIndex.find(ID);
    return It == FIndex.end() ? nullptr : It->second.Client;
}

TGUID TClientList::ExtractID(const std::string& Line) {
    const std::string_view Text = std::string_view(Line).substr(0, ByteOffsetOf(Line, GUIDTextLength));
    TGUID ID;
    if (Text.size() != GUIDTextLength || !TryStringToGUID(Text, ID))
        throw EConvertError("'" + std::string(Text) + "' is not a valid GUID value");
    return ID;
}

TClientList::TLineFields TClientList::ExtractFields(const std::string& Line) {
    const int64_t U = CodePointPos(Line, KeyUserName);
    const int64_t P = CodePointPos(Line, KeyIPAddress);
    const int64_t UserNameLength = static_cast<int64_t>(KeyUserName.size());
    const int64_t IPAddressLength = static_cast<int64_t>(KeyIPAddress.size());
    TLineFields Fields;
    Fields.LoginName = CopyCodePoints(Line, LoginNamePosition, U - LoginNamePosition);
    Fields.UserName = CopyCodePoints(Line, U + UserNameLength, P - U - UserNameLength);
    Fields.IPAddress = CopyCodePoints(Line, P + IPAddressLength, INT64_MAX);
    return Fields;
}

// Each event is called through a copy, so that a handler that replaces itself does not destroy
// the running callable.
void TClientList::RaiseJoin(TClient* Client) {
    if (Parent == nullptr || !Parent->OnClientConnected())
        return;
    const TClientConnectionChangeEvent Handler = Parent->OnClientConnected();
    Handler(Parent, Client);
}

void TClientList::RaiseLeave(TClient* Client) {
    if (Parent == nullptr || !Parent->OnClientDisconnected())
        return;
    const TClientConnectionChangeEvent Handler = Parent->OnClientDisconnected();
    Handler(Parent, Client);
}

void TClientList::AssignUpdate(const TStrings& ClientList) {
    std::lock_guard Guard(*this);
    if (FUpdating)
        throw ELinkwellError("TClientList.AssignUpdate called from a join or leave event of the same list");
    TUpdatingGuard Updating(FUpdating);

    // Join pass, in document order. Each line's ID is parsed once; its index entry is marked with
    // this update's number, so that the leave pass costs one look-up per client instead of a walk
    // over the document.
    const uint64_t Update = ++FUpdateNumber;
    // Room for a document of new clients; a document of known ones (the usual case) needs none, so
    // the table is not rebuilt at every update.
    FIndex.reserve(std::max(FIndex.size(), ClientList.size()));
    for (const std::string& Line : ClientList) {
        const TGUID ID = ExtractID(Line);
        const auto [Entry, Added] = FIndex.try_emplace(ID);
        Entry->second.Named = Update;
        if (!Added)
            continue;
        TClient* Joined = nullptr;
        try {
            auto Client = std::make_unique<TClient>();
            Client->ID = ID;
            Client->FListedID = ID;
            TLineFields Fields = ExtractFields(Line);
            Client->LoginName = std::move(Fields.LoginName);
            Client->UserName = std::move(Fields.UserName);
            Client->IPAddress = std::move(Fields.IPAddress);
            Joined = Client.get();
            FClients.push_back(std::move(Client));
        } catch (...) {
            FIndex.erase(Entry);
            throw;
        }
        Entry->second.Client = Joined;
        RaiseJoin(Joined);
    }

    // Leave pass, from the last client to the first; each leaving client is freed as soon as its
    // handler has returned (and stays in the list when the handler raises). Clients are looked up
    // by the ID they were indexed under: the application may have changed their ID field.
    auto It = FClients.end();
    while (It != FClients.begin()) {
        --It;
        TClient* Client = It->get();
        const auto Entry = FIndex.find(Client->FListedID);
        if (Entry->second.Named == Update)
            continue;
        RaiseLeave(Client);
        FIndex.erase(Entry);
        It = FClients.erase(It);
    }
}

void TClientList::Clear() {
    std::lock_guard Guard(*this);
    if (FUpdating)
        throw ELinkwellError("TClientList.Clear called from a join or leave event of the same list");
    FIndex.clear();
    for (auto It = FClients.rbegin(); It != FClients.rend(); ++It)
        It->reset();
    FClients.clear();
}

} // namespace linkwell
