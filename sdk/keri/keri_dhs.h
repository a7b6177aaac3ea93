/*
 * Declares the device records the host reports (readers, points, panels, SPMs, gateways) as plain
 * structs. Each list of them is wrapped in a collection class that is both a Keri::Object, for its
 * managed type name, and an ItemList, for iteration. The protocol layer picks the collection by
 * exact type name and fills or walks the public Items vector, one map per record. Cardholder
 * photos and operator text messages are single objects that travel the same way.
 */
#ifndef KERI_DHS_H
#define KERI_DHS_H

// Device and cardholder objects of the DHS assembly, as the host reports them.

#include "keri_object.h"

#include <cstdint>
#include <string>
#include <vector>

namespace DHS {

// Which collection RetrieveCollection asks for.
enum class CollectionType : std::int32_t {
    // These numbers are the enum's underlying values; collectionTypeName answers "" for anything
    // else.
    Readers = 1,
    ControlPoints = 2,
    MonitorPoints = 3,
    Panels = 4,
    Gateways = 5,
};

// Returns a pointer to a string literal, so the text lives for the whole program and needs no
// freeing.
const char* collectionTypeName(CollectionType type);

struct Reader {
    Keri::String ReaderID;
    std::int32_t ReaderNumber = 0;
    Keri::String PanelID;
    Keri::String Description;
    bool Enabled = false;
};

struct ControlPoint {
    Keri::String ControlPointID;
    std::int32_t ControlPointNumber = 0;
    Keri::String PanelID;
    Keri::String Description;
    bool Enabled = false;
    std::int32_t OutputType = 0;
};

struct MonitorPoint {
    Keri::String MonitorPointID;
    std::int32_t MonitorPointNumber = 0;
    Keri::String PanelID;
    Keri::String Description;
    bool Enabled = false;
    std::int32_t Input_Type = 0;
};

struct Panel {
    Keri::String PanelID;
    Keri::String SPMID;
};

struct SPM {
    Keri::String SPMID;
    Keri::String GatewayID;
};

struct Gateway {
    // A gateway carries nothing but its SPMs; each travels as a nested list inside the gateway's
    // map.
    std::vector<SPM> SPMCollection;
};

// An enumerable list of items, as the collection objects are.
template <class Item>
class ItemList {
public:
    // Public so that the decoder can push records straight in; begin, end and size only forward to
    // it.
    std::vector<Item> Items;

    auto begin() const { return Items.begin(); }
    auto end() const { return Items.end(); }
    auto begin() { return Items.begin(); }
    auto end() { return Items.end(); }
    std::size_t size() const { return Items.size(); }
};

// The encoder matches the exact type, so a class derived from Readers would travel as its type
// name alone, without Items.
class Readers : public Keri::Object, public ItemList<Reader> {
public:
    std::string typeName() const override { return "DHS.Readers"; }
};

class ControlPoints : public Keri::Object, public ItemList<ControlPoint> {
public:
    std::string typeName() const override { return "DHS.ControlPoints"; }
};

class MonitorPoints : public Keri::Object, public ItemList<MonitorPoint> {
public:
    std::string typeName() const override { return "DHS.MonitorPoints"; }
};

class Panels : public Keri::Object, public ItemList<Panel> {
public:
    std::string typeName() const override { return "DHS.Panels"; }
};

class Gateways : public Keri::Object, public ItemList<Gateway> {
public:
    std::string typeName() const override { return "DHS.Gateways"; }
};

class CardholderPhoto : public Keri::Object {
public:
    Keri::String CardHolderID;
    // Null and empty are kept apart on the wire: null is sent as null, and an empty vector as an
    // empty byte string.
    Keri::Bytes PhotoFile;

    std::string typeName() const override { return "DHS.CardholderPhoto"; }
};

// A text message from the host to its operators.
class UserMessage : public Keri::Object {
public:
    Keri::String Text;

    std::string typeName() const override { return "DHS.UserMessage"; }
};

}  // namespace DHS

#endif
