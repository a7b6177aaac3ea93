#ifndef GANTREL_DATA_H
#define GANTREL_DATA_H

// The device tables: for every enabled reader, control point and monitor
// point, what a command needs to reach it (its number, panel, SPM and
// gateway). Rebuilt from the host's collection replies, completed by the
// panel and gateway replies. Data takes no lock of its own use: callers hold
// monitor() across every call and every use of an entry it returned.

#include "keri_dhs.h"
#include "keri_object.h"

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace NS_GANTREL {

class Data {
public:
    struct Entry {
        std::string id;
        std::int32_t num = 0;
        Keri::String panel;
        Keri::String gateway;  // null until a gateway reply supplies it
        Keri::String spm_id;   // null until a panel reply supplies it
        std::int32_t spm_num = 0;
    };
    struct Reader : Entry {};
    struct ControlPoint : Entry {};
    struct MonitorPoint : Entry {};

    // A dictionary by exact id that iterates in the order entries were added.
    template <class E>
    class Table {
    public:
        // Throws std::invalid_argument for a duplicate id.
        void add(E entry) {
            if (!d_index.emplace(entry.id, d_entries.size()).second)
                throw std::invalid_argument("an entry with the same id has already been added");
            d_entries.push_back(std::move(entry));
        }
        E* find(const std::string& id) {
            auto it = d_index.find(id);
            return it == d_index.end() ? nullptr : &d_entries[it->second];
        }
        void clear() {
            d_entries.clear();
            d_index.clear();
        }
        std::size_t size() const { return d_entries.size(); }
        auto begin() { return d_entries.begin(); }
        auto end() { return d_entries.end(); }

    private:
        std::vector<E> d_entries;
        std::unordered_map<std::string, std::size_t> d_index;
    };

    // Rebuild a table from a collection reply. A duplicate or missing id
    // ends the rebuild with an exception; the entries before it stay.
    void addData(const DHS::Readers& readers);
    void addData(const DHS::ControlPoints& points);
    void addData(const DHS::MonitorPoints& points);
    // Fill in spm_id and gateway in all three tables.
    void addData(const DHS::Panels& panels);
    void addData(const DHS::Gateways& gateways);

    Reader* getReader(const std::string& id);
    ControlPoint* getControlPoint(const std::string& id);
    MonitorPoint* getMonitorPoint(const std::string& id);

    Table<Reader>& getReaders() { return d_readers; }
    Table<ControlPoint>& getControlPoints() { return d_control_points; }
    Table<MonitorPoint>& getMonitorPoints() { return d_monitor_points; }

    // The data lock.
    std::recursive_mutex& monitor() { return d_monitor; }

private:
    template <class F>
    void forEachEntry(F f);

    Table<Reader> d_readers;
    Table<ControlPoint> d_control_points;
    Table<MonitorPoint> d_monitor_points;
    std::recursive_mutex d_monitor;
};

}  // namespace NS_GANTREL

#endif
