#pragma once

// Resuming transfers that a lost connection cut (the component's ResumeTransfers, with
// Reconnect). TResumeStore keeps the cut transfers between two connections of a series;
// TTCPClientThread::TImpl::TResume is one connection's part: it asks the server whether it
// resumes transfers, keys every upload and every accepted download, keeps them in the store when
// the connection breaks and takes them up again on the next one.
//
// The exchange, all of it in command lines (code 700, command "resume") that only a client with
// the setting on sends and only a server that answered "resume hello" sends back:
//   client  <id> 700 resume hello                     server  <id> 700 resume hello <grace s>
//   client  <t> 700 resume upload <key> <size>        server  <t> 700 resume upload <key> <held> <sha256|->
//   client  <t> 700 resume from <key> <offset>        (no answer; offset is 0 or the held count)
//   server  <t> 700 resume done <key> <size>          (the server holds every byte of upload t)
//   server  <o> 700 resume key <key>                  (right before its offer o of a relayed upload)
//   client  <id> 700 resume download <key> <offset>   server: a fresh offer of it, from offset,
//                                                      behind its key line, or
//                                                      <id> 700 resume download <key> gone
// An old server answers the hello with an error line: the connection then behaves as without the
// setting, and what was kept for it fails.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TCPClientThreadImpl.h"

namespace linkwell {

/// The transfers a break cut, between two connections of a series. Shared by the component and
/// its connection threads; every member locks.
class TResumeStore {
public:
    struct TUpload {
        std::unique_ptr<TMessageBinary> Binary;
        bool Synchronous = false;
        std::string Key;
        int64_t Reached = 0; ///< what it had handed to the network
        int64_t Verified = 0; ///< the most the server was found to hold of it, over every resume
        int64_t Sending = 0;  ///< the most it was found to hold since it last started from 0
        int Fruitless = 0;    ///< resumes since the last that found it further than Verified
    };
    struct TDownload {
        std::unique_ptr<TMessageBinary> Binary;
        std::string Key;
    };
    void Keep(TUpload Upload);
    void Keep(TDownload Download);
    std::vector<TUpload> TakeUploads();
    std::vector<TDownload> TakeDownloads();
    /// Takes out the kept transfer under ID (an upload, or a download under its ID before the
    /// break), if any; Upload says which it was, Key is its key.
    std::unique_ptr<TMessageBinary> Drop(int32_t ID, bool& Upload, std::string& Key);

private:
    std::mutex FLock;
    std::vector<TUpload> FUploads;
    std::vector<TDownload> FDownloads;
};

class TTCPClientThread::TImpl::TResume {
public:
    TResume(TImpl& Connection, TResumeStore& Store);
    ~TResume();
    TResume(const TResume&) = delete;
    TResume& operator=(const TResume&) = delete;

    /// Right after the login: asks the server whether it resumes transfers.
    void Start();
    /// A new upload (already listed): true when its announcement waits for the resume exchange.
    bool TakeUpNewUpload(TMessageBinary& Upload);
    /// A command line: true when it belongs to the resume exchange (and is handled here).
    bool HandleCommand(const std::vector<std::string>& Items);
    /// One step of the checks of resumed uploads' data, a piece at a time.
    void Step();
    /// True while some upload's data is being checked (the loop should not wait for lines).
    bool Busy() const;
    /// An upload whose last byte just went out: true when it waits for the server's confirmation
    /// instead of completing now.
    bool AwaitConfirmation(TMessageBinary& Upload);
    /// An offer just read: true when it is a kept download coming back (answered here).
    bool TakeOffer(int32_t ID, int64_t TotalSize, int64_t StartPosition);
    /// The application accepted offer ID: the download is keyed when the server keyed the offer.
    void Accepted(int32_t ID);
    /// A transfer ended otherwise (cancelled, failed): its key is forgotten.
    void Forget(int32_t ID);
    /// The application cancelled ID. A kept transfer under it that no list holds (kept for this
    /// connection, or a download asked for again) ends here: true, with Upload saying which it
    /// was. Otherwise false, with Listed set to the ID the lists hold it under (a resumed
    /// download's new ID when ID was its ID before the break, else ID).
    bool Cancel(int32_t ID, int32_t& Listed, bool& Upload);
    /// At the end of the connection: true when the cut transfers are kept for the next one.
    bool KeepsTransfers() const;
    /// Moves every keyed transfer still listed into the store (lists locked by the caller).
    void KeepListed();

private:
    struct TUploadState;
    void Ask(int32_t ID, TUploadState& State);
    void Announce(int32_t ID);
    void AnswerUpload(int32_t ID, const std::vector<std::string>& Items);
    void Decide(int32_t ID, TUploadState& State, bool Same);
    void ServerAnswered(bool Resumes);
    void TakeUpKept();
    void FailKept(const std::string& Reason);
    TMessageBinary* FindUpload(int32_t ID, bool* Synchronous = nullptr);
    /// Takes upload ID out of its list (null when none lists it).
    std::unique_ptr<TMessageBinary> TakeUpload(int32_t ID);

    TImpl& FConnection;
    TResumeStore& FStore;
    enum class TServer { Unknown, Resumes, Not };
    TServer FServer = TServer::Unknown;
    int32_t FHelloID = 0;
    std::chrono::steady_clock::time_point FHelloAt{};
    std::map<int32_t, std::unique_ptr<TUploadState>> FUploads;  ///< by upload ID
    std::map<int32_t, std::string> FOfferKeys;                  ///< offers not answered yet, by ID
    std::map<int32_t, std::string> FDownloadKeys;               ///< accepted downloads, by ID
    std::map<std::string, TResumeStore::TDownload> FAskedAgain; ///< kept downloads asked for, by key
    std::map<std::string, int32_t> FCancelledKeys;              ///< downloads cancelled while asked for
    std::map<int32_t, int32_t> FResumedIDs;                     ///< resumed downloads: new ID by old
    /// Kept uploads cancelled before the server answered the hello: what the server holds of
    /// them is dropped once it has (key and size by ID).
    std::map<int32_t, std::pair<std::string, int64_t>> FDropped;
    std::vector<char> FPiece;
};

} // namespace linkwell
