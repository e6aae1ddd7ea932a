// Row 5: TClientList.AssignUpdate of client-list documents of 100 to 50,000 clients: a document
// naming every client joins them all into an empty list, then a document naming every other one
// makes half of them leave. The figure is the time of both updates together (median of the
// repetitions), with join and leave handlers assigned as an application would. The target is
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

// Join all, then half gone; nanoseconds of both updates.
TNanos Measure(int Clients, int& Joined, int& Left) {
    TStrings All, Half;
    All.reserve(Clients);
    for (int I = 0; I < Clients; ++I) {
        All.push_back(DocumentLine(NewGUID(), I));
        if (I % 2 == 0)
            Half.push_back(All.back());
    }
    TLinkwellClient Component;
    Component.SetOnClientConnected([&Joined](TObject*, TClient*) { ++Joined; });
    Component.SetOnClientDisconnected([&Left](TObject*, TClient*) { ++Left; });
    const TNanos Start = NowNs();
    Component.ClientList->AssignUpdate(All);
    Component.ClientList->AssignUpdate(Half);
    const TNanos Span = NowNs() - Start;
    if (Component.ClientList->Count() != static_cast<int32_t>(Half.size()))
        throw std::runtime_error("client list: " + std::to_string(Component.ClientList->Count()) +
                                 " clients left after the update, expected " + std::to_string(Half.size()));
    return Span;
}

} // namespace

void RunClientListRows(const TConfig& Config, std::vector<TRow>& Rows) {
    nlohmann::json Figures = nlohmann::json::object();
    std::string Text;
    double At1000 = 0, At10000 = 0;
    for (int Clients : Config.ClientListSizes) {
        std::vector<double> Millis;
        for (int Round = -Config.WarmUps; Round < Config.Repetitions; ++Round) {
            int Joined = 0, Left = 0;
            const TNanos Span = Measure(Clients, Joined, Left);
            if (Joined != Clients || Left != Clients / 2)
                throw std::runtime_error("client list: " + std::to_string(Joined) + " joins and " +
                                         std::to_string(Left) + " leaves for " + std::to_string(Clients) + " clients");
            if (Round >= 0)
                Millis.push_back(static_cast<double>(Span) / 1e6);
        }
        const double Ms = Median(Millis);
        Figures["ms_" + std::to_string(Clients)] = Ms;
        Text += (Text.empty() ? "" : ", ") + std::to_string(Clients) + ": " + Fixed(Ms, Ms < 10 ? 2 : 1) + " ms";
        if (Clients == 1000)
            At1000 = Ms;
        if (Clients == 10000)
            At10000 = Ms;
    }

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
