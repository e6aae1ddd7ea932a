#pragma once

// Where the server keeps the bytes of uploads while they arrive and until their last recipient
// is done: a ledger of the bytes held per login name and in all, the reservation one payload
// holds in it, and the payload store itself, in memory for small payloads and in a private,
// already unlinked temporary file for large ones. Private to the server; used only on its thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "linkwell/platform/Stream.h"

namespace linkwell::server {

// A running SHA-256 of the bytes an upload has received, shared by its record and, after a
// break, by what the server keeps of it (Resume.cpp).
using TDigestContext = std::shared_ptr<EVP_MD_CTX>;

// The payload bytes held, per login name of the uploader and in all, against two caps. An upload
// is counted at its total size from the moment it is opened until its payload is dropped.
class TPayloadLedger {
public:
    TPayloadLedger(int64_t PerLogin, int64_t Total) : FPerLogin(PerLogin), FTotal(Total) {}
    TPayloadLedger(const TPayloadLedger&) = delete;
    TPayloadLedger& operator=(const TPayloadLedger&) = delete;

    // Why Bytes more held for Login would pass a cap, or empty.
    std::string Problem(const std::string& Login, int64_t Bytes) const;
    int64_t Held() const { return FHeld; }
    // The part of Held() whose payloads wait in spool files rather than memory.
    int64_t Spooled() const { return FSpooled; }
    int64_t HeldBy(const std::string& Login) const;

private:
    friend class TPayloadReservation;
    void Add(const std::string& Login, int64_t Bytes);
    void Remove(const std::string& Login, int64_t Bytes);

    int64_t FPerLogin;
    int64_t FSpooled = 0;
    int64_t FTotal;
    int64_t FHeld = 0;
    std::map<std::string, int64_t> FByLogin; // only logins that hold bytes
};

// Bytes counted in a ledger for one payload, given back when the reservation is destroyed. The
// ledger must outlive it. Move-only.
class TPayloadReservation {
public:
    TPayloadReservation() = default;
    TPayloadReservation(TPayloadLedger& Ledger, std::string Login, int64_t Bytes);
    ~TPayloadReservation();
    TPayloadReservation(TPayloadReservation&& Other) noexcept;
    TPayloadReservation& operator=(TPayloadReservation&& Other) noexcept;
    TPayloadReservation(const TPayloadReservation&) = delete;
    TPayloadReservation& operator=(const TPayloadReservation&) = delete;
    int64_t Bytes() const { return FBytes; }
    // Counts these bytes in the ledger's spooled part too, until released.
    void MarkSpooled();

private:
    void Release() noexcept;

    TPayloadLedger* FLedger = nullptr; // not owned
    std::string FLogin;
    int64_t FBytes = 0;
    bool FSpooled = false;
};

// The bytes of one payload: an upload's Data while it arrives (appended in order), then shared
// read-only by the transfers that send it on, each reading blocks at its own offset. Payloads
// spooled to disk live in a temporary file the server names itself, created with O_EXCL and
// mode 0600 and unlinked at once, so no other process can open it by name and the disk space
// returns when the store closes the file. Holds its ledger reservation until destroyed.
//
// The store the upload writes to may hand out readers (Reader()) while it is still arriving: they
// share its bytes, file and reservation, which go with the last of them, and see the bytes as
// they are appended. When the writer is destroyed short of its expected size, or is told the
// upload broke off (Break()), its readers see Broken().
class TPayloadStore : public TStream {
public:
    // An empty store for an upload; with Spool, backed by a new file in Directory (empty: $TMPDIR,
    // else /tmp), else by memory for the reservation's bytes, taken at once so that appending
    // never grows it beyond them. Raises EFCreateError naming the directory when the file cannot be made.
    TPayloadStore(TPayloadReservation Reservation, bool Spool, const std::string& Directory);
    // A store holding Bytes in memory, counted in no ledger, or in Reservation's.
    explicit TPayloadStore(TByteVector Bytes, TPayloadReservation Reservation = {});
    ~TPayloadStore() override;
    TPayloadStore(const TPayloadStore&) = delete;
    TPayloadStore& operator=(const TPayloadStore&) = delete;

    int64_t Size() const override { return FBody->Size; }
    int64_t Position() const override { return FPosition; }
    void Seek(int64_t Offset) override;
    std::size_t Read(void* Buffer, std::size_t Count) override;
    // Appends only: the position must be at the end. Raises EWriteError when the file refuses.
    void Write(const void* Buffer, std::size_t Count) override;

    // Appends Count bytes from Offset to Out; false when the file cannot be read.
    bool AppendTo(std::string& Out, int64_t Offset, std::size_t Count) const;
    bool Spooled() const { return FBody->File >= 0; }
    // The bytes of memory the payload takes (0 when spooled).
    std::size_t MemoryBytes() const { return FBody->Bytes.capacity(); }

    // The size the payload will have once whole, for readers of one still arriving; without
    // Expect(), its size.
    int64_t Total() const { return FBody->Total >= 0 ? FBody->Total : FBody->Size; }
    void Expect(int64_t Total) { FBody->Total = Total; }
    // A reader of these bytes (its own position), valid however long the writer lives.
    std::shared_ptr<const TPayloadStore> Reader() const;
    // The upload broke off short of its expected size: readers see Broken() until the bytes are
    // complete after all (an upload kept at a break and taken up again).
    void Break() const { FBody->Broken = true; }
    bool Broken() const { return FBody->Broken && FBody->Size < Total(); }
    bool SameBytes(const TPayloadStore& Other) const { return FBody == Other.FBody; }

private:
    struct TBody {
        TPayloadReservation Reservation;
        TByteVector Bytes; // the payload when held in memory
        int File = -1;     // the unlinked spool file, or -1
        int64_t Size = 0;
        int64_t Total = -1;
        bool Broken = false;
        ~TBody();
    };
    explicit TPayloadStore(std::shared_ptr<TBody> Body) : FBody(std::move(Body)), FWriter(false) {}

    std::shared_ptr<TBody> FBody;
    int64_t FPosition = 0;
    bool FWriter = true;
};

} // namespace linkwell::server
