/*
 * Declares the status messages, the access event and the commands that pass between the SDK and
 * the host. Each is a Keri::Object whose typeName is the exact text the protocol encoder writes as
 * "type" and the decoder matches to rebuild that class. Every command derives from baseCommand,
 * whose four text fields the protocol writes and reads through one shared pair of helpers. Fields
 * start at zero or null, and the decoder leaves a field that is absent or null in a frame at that
 * default.
 */
#ifndef KERI_COMMANDS_H
#define KERI_COMMANDS_H

// Status messages and commands of the DHS_Commands assembly.

#include "keri_object.h"

#include <cstdint>
#include <string>

namespace DHS_Commands {

class StatusMessage_Reader : public Keri::Object {
public:
    Keri::String ReaderID;
    std::int16_t mode = 0;
    std::int16_t door_status = 0;

    // The decoder compares the whole "type" text with this string, so changing it here alone makes
    // received objects of this class come back as GenericObject.
    std::string typeName() const override { return "DHS_Commands.StatusMessage_Reader"; }
};

class StatusMessage_ControlPoint : public Keri::Object {
public:
    Keri::String ControlPointID;
    std::int16_t status = 0;

    std::string typeName() const override { return "DHS_Commands.StatusMessage_ControlPoint"; }
};

class StatusMessage_MonitorPoint : public Keri::Object {
public:
    Keri::String MonitorPointID;
    std::int16_t status = 0;

    std::string typeName() const override { return "DHS_Commands.StatusMessage_MonitorPoint"; }
};

// An access event.
class Message : public Keri::Object {
public:
    // Travels as a nested map of Milliseconds and Kind; the decoder accepts Kind only from 0 to 2
    // and keeps the default when the map is absent.
    Keri::DateTime TimeStamp_GMT;
    Keri::String ObjectID;
    Keri::String Description;
    Keri::String DeviceTypeID;
    Keri::String CardHolderID;
    Keri::String FirstName;
    Keri::String LastName;
    Keri::String MessageDescription;

    std::string typeName() const override { return "DHS_Commands.Message"; }
};

// Fields every command carries.
class baseCommand : public Keri::Object {
public:
    // baseCommand has no typeName of its own, so it stays abstract and only its subclasses are
    // built; each of these four is read as null when a frame lacks it.
    Keri::String ObjectID;
    Keri::String GatewayID;
    Keri::String SPMID;
    Keri::String BaseCommandID;
};

class Command_Status_RDR : public baseCommand {
public:
    // Like every 16-bit field here, a received value outside the int16 range is refused with a
    // ProtocolException rather than truncated.
    std::int16_t SPMNumber = 0;
    std::int16_t StartReader = 0;
    std::int16_t Count = 0;

    std::string typeName() const override { return "DHS_Commands.Command_Status_RDR"; }
};

class Command_Status_CP : public baseCommand {
public:
    std::int16_t SPMNumber = 0;
    std::int16_t StartControlPoint = 0;
    std::int16_t Count = 0;

    std::string typeName() const override { return "DHS_Commands.Command_Status_CP"; }
};

class Command_Status_MP : public baseCommand {
public:
    std::int16_t SPMNumber = 0;
    std::int16_t StartMonitorPoint = 0;
    std::int16_t Count = 0;

    std::string typeName() const override { return "DHS_Commands.Command_Status_MP"; }
};

// ControlPointMode: 1 clear, 2 set, 3 pulse.
class Command_CP_Control : public baseCommand {
public:
    // ControlPointNumber and ControlPointMode are sent as plain integers; nothing in the encoder
    // limits ControlPointMode to the three values listed above.
    std::int16_t ControlPointNumber = 0;
    std::int16_t ControlPointMode = 0;

    std::string typeName() const override { return "DHS_Commands.Command_CP_Control"; }
};

// ReaderMode: 2 unlock, 3 lock, 5 card only.
class Command_RDR_ChgMode : public baseCommand {
public:
    std::int16_t ReaderNumber = 0;
    std::int16_t ReaderMode = 0;

    std::string typeName() const override { return "DHS_Commands.Command_RDR_ChgMode"; }
};

class Command_RDR_TempUnlock : public baseCommand {
public:
    std::int16_t ReaderNumber = 0;

    std::string typeName() const override { return "DHS_Commands.Command_RDR_TempUnlock"; }
};

}  // namespace DHS_Commands

#endif
