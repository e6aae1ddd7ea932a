// Row 5: TClientList.AssignUpdate of client-list documents of 100 to 50,000 clients: a document
// naming every client joins them all into an empty list, then a document naming every other one
// makes half of them leave. The figure is the time of both updates together (median of the
// rounds), with join and leave handlers assigned as an application would. The target is
// linear growth (10,000 clients within 15x the 1,000-client time) and 10,000 clients within 50 ms.

#include <stdexcept>

#include "BenchSupport.h"
#include "Rows.h"
#include "linkwell/component/Linkwell.h"
#include "linkwell/platform/Guid.h"

namespace linkwell::bench {

namespace {

// One document line as the server writes it: braced GUID, ",LOGINNAME=", names and address.
std::string DocumentLine(const TGUID& ID, int Index) {
    const std::string Number = std::to_string(Index);
    return GUIDToString(ID) + ",LOGINNAME=login" + Number + ",USERNAME=user" + Number + ",IPADDRESS=10.0." +
           std::to_string(Index / 256 % 256) + "." + std::to_string(Index % 256);
}

struct TDocuments {
    TStrings All;  // every client
    TStrings Half; // every other one
};

TDocuments MakeDocuments(int Clients) {
    TDocuments Documents;
    Documents.All.reserve(static_cast<std::size_t>(Clients));
    for (int I = 0; I < Clients; ++I) {
        Documents.All.push_back(DocumentLine(NewGUID(), I));
        if (I % 2 == 0)
            Documents.Half.push_back(Documents.All.back());
    }
    return Documents;
}

// Join all into an empty list, then half gone; nanoseconds of both updates. The lines are copied
// first, as the component decodes a document into fresh lines right before it calls AssignUpdate.
TNanos Measure(const TDocuments& Made) {
    const TDocuments Documents = Made;
    int Joined = 0, Left = 0;
    TLinkwellClient Component;
    Component.SetOnClientConnected([&Joined](TObject*, TClient*) { ++Joined; });
    Component.SetOnClientDisconnected([&Left](TObject*, TClient*) { ++Left; });
    const TNanos Start = NowNs();
    Component.ClientList->AssignUpdate(Documents.All);
    Component.ClientList->AssignUpdate(Documents.Half);
    const TNanos Span = NowNs() - Start;
    const auto Clients = static_cast<int>(Documents.All.size());
    if (Joined != Clients || Left != Clients - static_cast<int>(Documents.Half.size()) ||
        Component.ClientList->Count() != static_cast<int32_t>(Documents.Half.size()))
        throw std::runtime_error("client list: " + std::to_string(Joined) + " joins, " + std::to_string(Left) +
                                 " leaves and " + std::to_string(Component.ClientList->Count()) + " clients left for " +
                                 std::to_string(Clients) + " clients");
    return Span;
}

} // namespace

void RunClientListRows(const TConfig& Config, std::vector<TRow>& Rows) {
    nlohmann::json Figures = nlohmann::json::object();
    std::string Text;
    double At1000 = 0, At10000 = 0;
    // The documents are made once; every round measures each size in turn, so that the noise of
    // the shared machine falls on all sizes alike.
    std::vector<TDocuments> Documents;
    for (int Clients : Config.ClientListSizes)
        Documents.push_back(MakeDocuments(Clients));
    std::vector<std::vector<double>> Millis(Documents.size());
    const int Rounds = Config.Smoke ? 1 : 2 * Config.Repetitions - 1;
    for (int Round = -Config.WarmUps; Round < Rounds; ++Round) {
        for (std::size_t I = 0; I < Documents.size(); ++I) {
            const TNanos Span = Measure(Documents[I]);
            if (Round >= 0)
                Millis[I].push_back(static_cast<double>(Span) / 1e6);
        }
    }
    for (std::size_t I = 0; I < Documents.size(); ++I) {
        const int Clients = Config.ClientListSizes[I];
        const double Ms = Median(Millis[I]);
        Figures["ms_" + std::to_string(Clients)] = Ms;
        Text += (Text.empty() ? "" : ", ") + std::to_string(Clients) + ": " + Fixed(Ms, Ms < 10 ? 2 : 1) + " ms";
        if (Clients == 1000)
            At1000 = Ms;
        if (Clients == 10000)
            At10000 = Ms;
    }
    Figures["rounds"] = Rounds;

    TRow Linear;
    Linear.Key = "5a";
    Linear.What = "AssignUpdate: join all, then half gone";
    Linear.Library = Text;
    Linear.Limit = "its own 1,000-client time";
    Linear.Figures = Figures;
    TRow Absolute;
    Absolute.Key = "5b";
    Absolute.What = "AssignUpdate of 10,000 clients (join + half gone)";
    Absolute.Limit = "-";
    Absolute.Target = "<= 50 ms";
    if (At1000 > 0 && At10000 > 0) {
        const double Growth = At10000 / At1000;
        Linear.Ratio = Fixed(Growth, 1) + "x";
        Linear.Target = "10,000 <= 15x 1,000";
        Linear.Met = AtMost(Config, Growth, 15);
        Linear.Figures["growth_10000_over_1000"] = Growth;
        Absolute.Library = Fixed(At10000, 1) + " ms";
        Absolute.Ratio = Fixed(At10000, 1) + " ms";
        Absolute.Met = AtMost(Config, At10000, 50);
        Absolute.Figures = {{"ms_10000", At10000}, {"target_max_ms", 50}};
    } else {
        Linear.Ratio = "-";
        Linear.Target = "(smoke: sizes too small)";
    }
    Rows.push_back(Linear);
    if (At10000 > 0)
        Rows.push_back(Absolute);
}

} // namespace linkwell::bench
