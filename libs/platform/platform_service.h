// The service control calls the supervisor makes, over systemd.
//
// Registration: CreateServiceA writes a systemd unit "<name>.service" (the service name less a
// trailing ".exe") into the unit folder, which the environment variable
// VESSMAR_SYSTEMD_UNIT_DIR names (default /etc/systemd/system); DeleteService removes it. The unit
// runs the program as a notify service in its installation root (the program's folder, less a
// last "bin" folder), restarts it when it fails, starts it with the system (multi-user.target),
// and sets the environment marker VESSMAR_SERVICE to the service name. The unit sandboxes the
// program: read-only system, private /tmp and devices, no new privileges, only the address
// families it uses; it writes only the installation's "work" and "bin" folders, which must
// exist when it starts. An account given at registration becomes the unit's user
// (root otherwise).
//
// Dispatcher: StartServiceCtrlDispatcherA runs only in a process that the unit started (the
// marker is set); anywhere else it fails with 1063, as a program started from a prompt does on
// the original platform. It runs the service main function on a thread of its own and hands
// control codes to the registered handler on the calling thread: SIGTERM (systemd's stop) and
// SIGINT arrive as SERVICE_CONTROL_STOP. It returns when the service main function has returned.
//
// Status: SetServiceStatus keeps the reports for tests and, when NOTIFY_SOCKET is set, tells
// systemd: READY=1 for running, STOPPING=1 for stop pending and stopped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform_win32.h"

namespace NS_PLATFORM {

struct ServiceHandleData;
using SC_HANDLE = ServiceHandleData*;
struct ServiceStatusData;
using SERVICE_STATUS_HANDLE = ServiceStatusData*;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYA {
    const char* lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;

inline constexpr const char* kUnitFolderVariable = "VESSMAR_SYSTEMD_UNIT_DIR";
inline constexpr const char* kUnitFolderDefault = "/etc/systemd/system";
inline constexpr const char* kServiceMarkerVariable = "VESSMAR_SERVICE";

// Machine and database must be null (this machine, the active database); the unit folder must
// exist.
SC_HANDLE OpenSCManagerA(const char* machineName, const char* databaseName, DWORD desiredAccess);
// binaryPathName is the command the unit runs: the program path (in double quotes when it holds
// blanks) and its arguments. Load-order group, tag, dependencies and password must be null.
// serviceStartName, when given, is the user the unit runs as (the name or the numeric id of an
// existing user; ERROR_INVALID_SERVICE_ACCOUNT otherwise); null runs it as root. A unit already
// present answers ERROR_SERVICE_EXISTS and stays as it is. A program under /tmp or /var/tmp, which
// the unit's private /tmp hides from the service, is refused with ERROR_PATH_NOT_FOUND (the outcome
// names the program and says why).
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName,
                         DWORD desiredAccess, DWORD serviceType, DWORD startType,
                         DWORD errorControl, const char* binaryPathName, const char* loadOrderGroup,
                         DWORD* tagId, const char* dependencies, const char* serviceStartName,
                         const char* password);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD desiredAccess);
// Removes the unit file; systemd stops a running service only when told to.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* serviceName,
                                                  LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// The unit folder and the unit file name of a service ("vessmar_warden.exe" gives
// "vessmar_warden.service"; empty for a name systemd cannot take).
std::string unitFolder();
std::string unitFileName(const std::string& serviceName);

// The file the last registration call of this thread wrote, removed or failed on (the unit
// folder when that was the trouble), and why it failed: the system's text, empty on success
// and for a unit that was already there.
struct UnitFileOutcome {
    std::string path;
    std::string failure;
};
UnitFileOutcome lastUnitFileOutcome();

// The user and group ids of a service account as the unit names it: an all-digit name is a
// numeric id (as systemd reads it), anything else a user name. False when the user database
// knows no such user.
bool accountIds(const std::string& account, uid_t* uid, gid_t* gid);

// Hands a control code to the running dispatcher, as a service manager's control request would
// (false when no dispatcher runs).
bool postServiceControl(DWORD control);
// The status reports of this process, oldest first (the last 64), and their removal.
std::vector<SERVICE_STATUS> reportedServiceStatuses();
void clearReportedServiceStatuses();

}  // namespace NS_PLATFORM
