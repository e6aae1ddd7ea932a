#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "linkwell/platform/Guid.h"
#include "linkwell/platform/Object.h"
#include "linkwell/platform/Text.h"
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @file
/// The client's picture of the other clients connected to the same server, kept up to date from
/// the client-list documents that the server pushes (each one a full snapshot).
///
/// A client-list document is text, one line per client:
///   positions 1-38   the client's ID as a braced GUID (hex digits in either case)
///   positions 39-49  eleven characters the client does not read
///   position 50 ..   the login name, then ",USERNAME=" and the user name, then ",IPADDRESS=" and
///                    the address to the end of the line
/// Positions count characters (code points) of the decoded line.

namespace linkwell {

class TLinkwellClient;

/// One connected client as the last documents described it. Owned by its TClientList; Data is for
/// the application and is owned by the client (freed with it). Every field may be changed by the
/// application, ID included: the list keeps its own copy of the ID the document gave and goes by
/// that one (Find, and matching the lines of later documents), never by the field.
class TClient : public TObject {
public:
    ~TClient() override;

    TGUID ID;                      ///< The client's ID as its line gave it.
    std::string LoginName;         ///< The account it logged in with.
    std::string UserName;          ///< The name it shows in chat.
    std::string IPAddress;         ///< Its address as the server saw it.
    std::unique_ptr<TObject> Data; ///< The application's own data; owned, freed with the client.

private:
    friend class TClientList;
    TGUID FListedID; ///< the ID under which the owning list indexes this client
};

/// The known clients in the order they were first seen, with an index by ID kept in step so that
/// an update costs time linear in the document.
///
/// Owned by the component (TLinkwellClient). AssignUpdate and Clear run on the application's thread
/// during the component's poll and hold the list's re-entrant lock for their whole run; the join
/// and leave events are raised with that lock held. Code on the application's thread may read
/// Clients() and call Find without locking; code on any other thread must hold the lock (Lock/UnLock,
/// or a std::lock_guard on the list) around such access.
class TClientList : public TObject {
public:
    /// The clients, each owned by the list.
    using TClients = std::list<std::unique_ptr<TClient>>;

    /// Parent is the owning component (not owned): its OnClientConnected and OnClientDisconnected
    /// are raised for joins and leaves, with Parent as Sender. A null Parent raises no events.
    explicit TClientList(TLinkwellClient* _Parent);
    /// Frees every client without raising events.
    ~TClientList() override;
    TClientList(const TClientList&) = delete;
    TClientList& operator=(const TClientList&) = delete;

    TLinkwellClient* Parent = nullptr; ///< not owned

    /// The known clients, oldest first. Read-only, so that the index by ID stays in step with it;
    /// the clients themselves (their Data in particular, and even their ID) may be changed.
    const TClients& Clients() const { return FClients; }
    /// The number of known clients.
    int32_t Count() const { return static_cast<int32_t>(FClients.size()); }

    /// The client that a document line with this ID described, or null; a client whose ID field
    /// the application changed is still found by its document's ID only. Takes no lock.
    TClient* Find(const TGUID& ID) const;

    /// Merges one decoded document (its lines, in order) into the list:
    ///  1. join pass, line by line: a line whose ID is not known yet adds a client at the end
    ///     (names and address taken from the line) and raises OnClientConnected for it; a known
    ///     client is left as it is, even when its line now shows other names;
    ///  2. leave pass, from the last client to the first: a client that no line names raises
    ///     OnClientDisconnected and is freed as soon as that handler returns.
    /// A line whose first 38 characters are not a braced GUID raises EConvertError naming that
    /// text: the clients added by earlier lines stay (their join events raised) and the leave pass
    /// does not run. The lock is released on every path.
    /// Handlers may call Find, Clients(), Lock and UnLock; they must not call AssignUpdate or Clear
    /// (doing so raises ELinkwellError) and must not keep the client of a leave event.
    void AssignUpdate(const TStrings& ClientList);

    /// Frees every client, last to first, without raising events.
    void Clear();

    /// The list's re-entrant lock, for code on threads other than the application's.
    /// lock and unlock let a std::lock_guard or std::unique_lock hold it.
    /// @{
    void Lock() const { FCriticalSection.lock(); }
    void UnLock() const { FCriticalSection.unlock(); }
    void lock() const { Lock(); }
    void unlock() const { UnLock(); }
    /// @}

    /// The fields of one document line by the extraction rule (ID not included). Exposed for
    /// tests and for the document's producers.
    struct TLineFields {
        std::string LoginName; ///< The account it logged in with.
        std::string UserName;  ///< The name it shows in chat.
        std::string IPAddress; ///< Its address as the server saw it.
    };
    /// The fields of Line (see TLineFields).
    static TLineFields ExtractFields(const std::string& Line);
    /// The ID in the first 38 characters of Line; raises EConvertError naming that text.
    static TGUID ExtractID(const std::string& Line);

private:
    void RaiseJoin(TClient* Client);
    void RaiseLeave(TClient* Client);

    /// One entry per client of FClients. Named is the number of the last update whose document
    /// named the client, so the leave pass needs no second walk over the document.
    struct TIndexEntry {
        TClient* Client = nullptr; ///< owned by FClients
        uint64_t Named = 0;
    };

    mutable std::recursive_mutex FCriticalSection;
    TClients FClients;
    std::unordered_map<TGUID, TIndexEntry> FIndex; ///< every client of FClients by its FListedID
    uint64_t FUpdateNumber = 0;                    ///< guarded by FCriticalSection
    bool FUpdating = false;                        ///< guarded by FCriticalSection: an update is raising events
};

} // namespace linkwell

LINKWELL_PUBLIC_END
