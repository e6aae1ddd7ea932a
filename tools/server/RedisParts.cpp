/*
 * Carries the kept part of a cut upload from one node to another through Redis. Share stores one
 * chunk, and each good answer starts the next until StoreChunk writes the description last; Find
 * goes from the description through the chunks to Done, which compares digests and hands over the
 * result. Each run keeps its state in a job held by the pending callback, so nothing here blocks
 * and a run ends when no callback continues it.
 */
#include "server/RedisParts.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "server/NodeMessages.h"
#include "server/RedisKeys.h"

namespace linkwell::server {

namespace {

// Bytes are taken as unsigned so that those from 0x80 up index Digits correctly: 0xE9 gives 14 and
// 9, so "e9". The digits are lowercase, as ParsePart demands of a digest.
std::string Hex(std::string_view Bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string Text;
    for (unsigned char C : Bytes) {
        Text += Digits[C >> 4];
        Text += Digits[C & 0x0F];
    }
    return Text;
}

// A part's keys: the login name in hexadecimal, so that no name can reach another's keys.
std::string PartKey(const std::string& Login, const std::string& Key) {
    // Hexadecimal holds no colon, so the one after the login always ends it: login "ab" gives
    // "part:6162:" and then Key.
    return redis::Prefix + "part:" + Hex(Login) + ":" + Key;
}
std::string PartChunkKey(const std::string& Login, const std::string& Key, std::size_t Index) {
    return PartKey(Login, Key) + ":" + std::to_string(Index);
}

// "<total> <held> <digest> <data type>\n<file name>\n<arguments>"
std::string FormatPart(const TKeptPart& Part) {
    // Neither text may hold a line break: ParsePart splits at the first two and refuses a third.
    return std::to_string(Part.Total) + " " + std::to_string(Part.Held) + " " + Part.Digest + " " +
           std::to_string(Part.DataType) + "\n" + Part.FileName + "\n" + Part.Arguments;
}

template <class TNumber> bool ReadNumber(std::string_view Text, TNumber& Value) {
    // The whole text must be the number: "12x" stops at the x and is refused, and a value too
    // large for TNumber comes back as an error.
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    return Error == std::errc() && End == Text.data() + Text.size() && !Text.empty();
}

// What any process may have written under a part's key is checked before it counts.
bool ParsePart(std::string_view Text, TKeptPart& Part) {
    const std::size_t FirstBreak = Text.find('\n');
    // A missing first break is passed on as npos, since npos + 1 would wrap to 0 and search from
    // the start.
    const std::size_t SecondBreak = FirstBreak == std::string_view::npos ? FirstBreak : Text.find('\n', FirstBreak + 1);
    if (SecondBreak == std::string_view::npos) {
        return false;
    }
    std::string_view Head = Text.substr(0, FirstBreak);
    std::string_view Fields[4];
    // With too few fields the last ones come out empty and fail the checks below; a fifth field
    // stays in Head and is refused for that.
    for (std::string_view& Field : Fields) {
        const std::size_t Space = Head.find(' ');
        Field = Head.substr(0, Space);
        Head = Space == std::string_view::npos ? std::string_view() : Head.substr(Space + 1);
    }
    // Held must lie in 1..Total, and the digest must be 64 lowercase digits, the 32 bytes of a
    // SHA-256 as Hex writes them. Part may be partly filled when this fails, so a caller must not
    // use it then.
    if (!Head.empty() || !ReadNumber(Fields[0], Part.Total) || !ReadNumber(Fields[1], Part.Held) ||
        !ReadNumber(Fields[3], Part.DataType) || Part.Held <= 0 || Part.Held > Part.Total || Fields[2].size() != 64 ||
        !std::all_of(Fields[2].begin(), Fields[2].end(),
                     [](char C) { return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f'); })) {
        return false;
    }
    Part.Digest = std::string(Fields[2]);
    Part.FileName = std::string(Text.substr(FirstBreak + 1, SecondBreak - FirstBreak - 1));
    Part.Arguments = std::string(Text.substr(SecondBreak + 1));
    return Part.Arguments.find('\n') == std::string::npos;
}

} // namespace

struct TRedisParts::TOut {
    std::string Login;
    std::string Key;
    TKeptPart Part;
    std::size_t Chunks = 0;
};

struct TRedisParts::TIn {
    std::string Login;
    std::string Key;
    TKeptPart Part;
    std::size_t Chunks = 0;
    std::unique_ptr<TPayloadStore> Store;
    // Fed the same bytes in the same order as Store, and handed over unfinished so that hashing
    // can go on from there.
    TDigestContext Digest;
    TPartFound Found;
};

// Milliseconds are rounded up to whole seconds, so 1500 gives 2; the floor of 1 is there because
// Redis refuses an expiry of 0.
TRedisParts::TRedisParts(TRedisLink& Link, TNetworkHost& Host, std::chrono::milliseconds Grace)
    : FLink(Link), FHost(Host), FTTL(std::to_string(std::max<int64_t>(1, (Grace.count() + 999) / 1000))) {}

void TRedisParts::Share(const std::string& Login, const std::string& Key, const TKeptPart& Part) {
    if (!FLink.Up() || Part.Held <= 0) {
        return;
    }
    auto Job = std::make_shared<TOut>();
    Job->Login = Login;
    Job->Key = Key;
    Job->Part = Part;
    Job->Chunks = ChunkCount(Part.Held);
    StoreChunk(Job, 0);
}

// Each chunk is read from what this node keeps when its turn comes; a part taken up (or gone)
// meanwhile is not described, so its chunks expire unread.
void TRedisParts::StoreChunk(const std::shared_ptr<TOut>& Job, std::size_t Index) {
    std::string Bytes;
    if (Index == Job->Chunks) {
        // Forgotten meanwhile: its chunks were deleted then, and it is not described.
        if (!FHost.ReadKeptPart(Job->Login, Job->Key, 0, 0, Bytes)) {
            return;
        }
        // The chunks were stored earlier with the same lifetime and can expire just before this
        // key; a reader then gets a short chunk and finds no part.
        FLink.Command({"SET", PartKey(Job->Login, Job->Key), FormatPart(Job->Part), "EX", FTTL});
        FHost.NetworkLog("part of upload \"" + Job->Part.FileName + "\" (" + std::to_string(Job->Part.Held) + " of " +
                         std::to_string(Job->Part.Total) + " bytes) shared with the other nodes");
        return;
    }
    const int64_t Offset = static_cast<int64_t>(Index * NodeChunkBytes);
    if (!FHost.ReadKeptPart(Job->Login, Job->Key, Offset, ChunkLength(Job->Part.Held, Index), Bytes)) {
        return;
    }
    FLink.Command({"SET", PartChunkKey(Job->Login, Job->Key, Index), Bytes, "EX", FTTL},
                  [this, Job, Index](redisReply* Reply) {
                      // A failed write ends the run here: no description is written, and the
                      // chunks already stored expire.
                      if (Wanted() && Reply != nullptr && Reply->type != REDIS_REPLY_ERROR) {
                          StoreChunk(Job, Index + 1);
                      }
                  });
}

void TRedisParts::Forget(const std::string& Login, const std::string& Key, int64_t Held) {
    // Chunk names are worked out from Held alone, so it must be the size the part was shared with.
    // DEL passes over keys that do not exist.
    std::vector<std::string> Delete{"DEL", PartKey(Login, Key)};
    for (std::size_t I = 0; I < ChunkCount(Held); ++I) {
        Delete.push_back(PartChunkKey(Login, Key, I));
    }
    FLink.Command(Delete);
}

// Found may be called before this returns, when the link is down, or later from an answer. Once
// the link is closing or being freed it is not called at all.
void TRedisParts::Find(const std::string& Login, const std::string& Key, TPartFound Found) {
    if (!FLink.Up()) {
        Found(nullptr, TKeptPart{}, nullptr);
        return;
    }
    auto Job = std::make_shared<TIn>();
    Job->Login = Login;
    Job->Key = Key;
    Job->Found = std::move(Found);
    FLink.Command({"GET", PartKey(Login, Key)}, [this, Job](redisReply* Reply) {
        if (!Wanted()) {
            return;
        }
        const std::optional<std::string> Text = BoundedText(Reply);
        std::string Problem;
        if (!Text || !ParsePart(*Text, Job->Part)) {
            if (Text) {
                LogDropped(FHost, PartKey(Job->Login, Job->Key), "not a part's description");
            }
            Done(Job, false);
            return;
        }
        Job->Chunks = ChunkCount(Job->Part.Held);
        const auto NameBytes = static_cast<int64_t>(Job->Part.FileName.size() + Job->Part.Arguments.size());
        // Total is passed rather than Held, as the resumed upload is to go on in this store.
        Job->Store = FHost.NewRemotePayload(Job->Login, Job->Part.Total, NameBytes, Problem);
        Job->Digest = TDigestContext(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!Job->Store || !Job->Digest || EVP_DigestInit_ex(Job->Digest.get(), EVP_sha256(), nullptr) != 1) {
            if (!Problem.empty()) {
                FHost.NetworkLog("part of upload \"" + Job->Part.FileName +
                                 "\" from another node not taken: " + Problem);
            }
            Done(Job, false);
            return;
        }
        FetchChunk(Job, 0);
    });
}

void TRedisParts::FetchChunk(const std::shared_ptr<TIn>& Job, std::size_t Index) {
    if (Index == Job->Chunks) {
        Done(Job, true);
        return;
    }
    const std::size_t Length = ChunkLength(Job->Part.Held, Index);
    // GETRANGE includes its end, so this asks for one byte more than expected: for a Length of
    // 100, a longer chunk answers with 101 bytes and is refused, without being read whole.
    FLink.Command({"GETRANGE", PartChunkKey(Job->Login, Job->Key, Index), "0", std::to_string(Length)},
                  [this, Job, Index, Length](redisReply* Reply) {
                      if (!Wanted()) {
                          return;
                      }
                      // A missing key answers with an empty string, not nil, so the length check
                      // catches expired chunks too.
                      if (Reply == nullptr || Reply->type != REDIS_REPLY_STRING || Reply->len != Length) {
                          Done(Job, false);
                          return;
                      }
                      try {
                          Job->Store->Write(Reply->str, Reply->len);
                      } catch (const std::exception&) {
                          Done(Job, false);
                          return;
                      }
                      if (EVP_DigestUpdate(Job->Digest.get(), Reply->str, Reply->len) != 1) {
                          Done(Job, false);
                          return;
                      }
                      // Asked for only once this chunk is stored and hashed, which keeps the bytes
                      // in order.
                      FetchChunk(Job, Index + 1);
                  });
}

// The part is this node's now when its bytes are the ones described, and its keys go; otherwise
// they are left to expire.
void TRedisParts::Done(const std::shared_ptr<TIn>& Job, bool Whole) {
    if (Whole) {
        // Finishing a context ends its use, so a copy is finished and the job's own can still take
        // the rest of the upload.
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> Copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char Value[EVP_MAX_MD_SIZE];
        unsigned int Length = 0;
        Whole = Copy && EVP_MD_CTX_copy_ex(Copy.get(), Job->Digest.get()) == 1 &&
                EVP_DigestFinal_ex(Copy.get(), Value, &Length) == 1 &&
                Hex(std::string_view(reinterpret_cast<const char*>(Value), Length)) == Job->Part.Digest;
    }
    if (Whole) {
        // Sent before Found runs, so that a new sharing of the same part started from there is not
        // deleted by it.
        Forget(Job->Login, Job->Key, Job->Part.Held);
    }
    if (Whole) {
        FHost.NetworkLog("part of upload \"" + Job->Part.FileName + "\" (" + std::to_string(Job->Part.Held) +
                         " bytes) taken up from another node");
        // A store that is not null is what tells the caller the part was found; the caller owns it
        // and the digest from here on.
        Job->Found(std::move(Job->Store), Job->Part, std::move(Job->Digest));
    } else {
        Job->Found(nullptr, TKeptPart{}, nullptr);
    }
}

} // namespace linkwell::server
