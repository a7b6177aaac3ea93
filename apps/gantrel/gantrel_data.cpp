/*
 * Builds tables of enabled readers, control points and monitor points from DHS collections, then
 * links each entry to an SPM and a gateway. Each per-type addData empties its table before
 * refilling it. The Panels pass sets spm_id by matching panel, and the Gateways pass then matches
 * on that spm_id, so the passes must run in that order after the tables are filled. Lookups
 * convert a std::string id and search one table.
 */
#include "gantrel_data.h"

#include "gantrel_utils.h"

#include <stdexcept>

namespace NS_GANTREL {

namespace {

template <class E>
E makeEntry(const Keri::String& id, std::int32_t num, const Keri::String& panel) {
    // An id that tests false throws, which ends the calling addData partway through and leaves its
    // table holding only the entries added so far.
    if (!id) throw std::invalid_argument("an entry without an id");
    E entry;
    entry.id = *id;
    entry.num = num;
    entry.panel = panel;
    return entry;
}

}  // namespace

void Data::addData(const DHS::Readers& readers) {
    d_readers.clear();
    Utils::writeLine("Data::addData(DHS::Readers)");
    for (const DHS::Reader& reader : readers) {
        if (!reader.Enabled) continue;
        d_readers.add(makeEntry<Reader>(reader.ReaderID, reader.ReaderNumber, reader.PanelID));
    }
}

void Data::addData(const DHS::ControlPoints& points) {
    d_control_points.clear();
    for (const DHS::ControlPoint& point : points) {
        if (!point.Enabled || point.OutputType != 4) continue;
        d_control_points.add(
            makeEntry<ControlPoint>(point.ControlPointID, point.ControlPointNumber, point.PanelID));
    }
}

void Data::addData(const DHS::MonitorPoints& points) {
    d_monitor_points.clear();
    for (const DHS::MonitorPoint& point : points) {
        if (!point.Enabled || point.Input_Type != 3) continue;
        d_monitor_points.add(
            makeEntry<MonitorPoint>(point.MonitorPointID, point.MonitorPointNumber, point.PanelID));
    }
}

template <class F>
void Data::forEachEntry(F f) {
    // Every table is visited as plain Entry objects, in the order readers, control points, monitor
    // points.
    for (Entry& entry : d_readers) f(entry);
    for (Entry& entry : d_control_points) f(entry);
    for (Entry& entry : d_monitor_points) f(entry);
}

void Data::addData(const DHS::Panels& panels) {
    for (const DHS::Panel& panel : panels)
        forEachEntry([&](Entry& entry) {
            // If several panels share a PanelID, the last one in the collection sets spm_id.
            if (entry.panel == panel.PanelID) entry.spm_id = panel.SPMID;
        });
}

void Data::addData(const DHS::Gateways& gateways) {
    // Entries with no matching SPM keep whatever gateway they already had. When several SPMs
    // match, the last one scanned wins.
    forEachEntry([&](Entry& entry) {
        for (const DHS::Gateway& gateway : gateways)
            for (const DHS::SPM& spm : gateway.SPMCollection)
                if (entry.spm_id == spm.SPMID) entry.gateway = spm.GatewayID;
    });
}

Data::Reader* Data::getReader(const std::string& id) {
    return d_readers.find(*Utils::toSystemString(id));
}

Data::ControlPoint* Data::getControlPoint(const std::string& id) {
    return d_control_points.find(*Utils::toSystemString(id));
}

Data::MonitorPoint* Data::getMonitorPoint(const std::string& id) {
    return d_monitor_points.find(*Utils::toSystemString(id));
}

}  // namespace NS_GANTREL
