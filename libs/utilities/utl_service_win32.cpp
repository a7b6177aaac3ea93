// The half of the service host that talks to the service manager.
#include <cstdint>
#include <string>

#include "core_assert.h"
#include "core_log.h"
#include "core_socket.h"
#include "utl_service.h"

namespace P = NS_PLATFORM;

namespace NS_UTL {

namespace {
// Text for the thread's current last error, so it must be called before anything else can change
// that error.
std::string lastErrorText() { return NS_CORE::systemErrorText(P::GetLastError()); }
}  // namespace

bool Service::install(const std::string& programPath) {
    // Failing to open the manager is logged at WARN level and answers false before anything is
    // created.
    P::SC_HANDLE manager = P::OpenSCManagerA(nullptr, nullptr, P::SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        NS_LOG(NS_CORE::LOG_WARN, "failed to open service manager: %s", lastErrorText());
        return false;
    }
    // Quoted so that a program path with spaces stays one command.
    const std::string command = "\"" + programPath + "\"";
    // An own-process service that starts automatically; an empty account passes null, which
    // registers the service under the system's own account.
    P::SC_HANDLE service =
        P::CreateServiceA(manager, d_name.c_str(), d_display_name.c_str(), P::SERVICE_ALL_ACCESS,
                          P::SERVICE_WIN32_OWN_PROCESS, P::SERVICE_AUTO_START,
                          P::SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                          d_account.empty() ? nullptr : d_account.c_str(), nullptr);
    bool result = true;
    if (service == nullptr) {
        // Saved once because it is both compared and logged.
        const P::DWORD error = P::GetLastError();
        // Already registered counts as done; the registration stays as it is.
        if (error != P::ERROR_SERVICE_EXISTS) {
            NS_LOG(NS_CORE::LOG_CRIT, "failed to create service '%s': %s", d_name,
                   NS_CORE::systemErrorText(error));
            result = false;
        }
    } else {
        // Only the handle is closed; the service stays registered.
        P::CloseServiceHandle(service);
    }
    // The manager handle is closed on every path once it was opened.
    P::CloseServiceHandle(manager);
    return result;
}

bool Service::remove() {
    P::SC_HANDLE manager = P::OpenSCManagerA(nullptr, nullptr, P::SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        NS_LOG(NS_CORE::LOG_WARN, "failed to open service manager: %s", lastErrorText());
        return false;
    }
    bool result = false;
    P::SC_HANDLE service = P::OpenServiceA(manager, d_name.c_str(), 0xF003F);
    // A service that is not registered fails here, and remove answers false after logging why.
    if (service == nullptr) {
        NS_LOG(NS_CORE::LOG_CRIT, "failed to open service '%s': %s", d_name, lastErrorText());
    } else {
        if (!P::DeleteService(service))
            NS_LOG(NS_CORE::LOG_CRIT, "failed to delete service '%s': %s", d_name, lastErrorText());
        else
            result = true;
        P::CloseServiceHandle(service);
    }
    P::CloseServiceHandle(manager);
    return result;
}

int Service::runService(bool asService, int argc, char** argv) {
    // Console mode: the three Signal objects live only for the run function's call, so the
    // replaced handlers are back before the result is returned.
    if (!asService) {
        NS_LOG(NS_CORE::LOG_NORM, "running '%s' in console", d_name);
        int result;
        {
            Signal interrupt(SIGINT, &Service::signalHandler);
            Signal terminate(SIGTERM, &Service::signalHandler);
            Signal hangUp(SignalBreak, &Service::signalHandler);
            result = d_run(argc, argv);
        }
        return result;
    }
    // The table ends with an all-null entry; the dispatcher calls serviceMain for the one service
    // named.
    const P::SERVICE_TABLE_ENTRYA table[] = {{d_name.c_str(), &Service::serviceMain},
                                             {nullptr, nullptr}};
    // Fails when the process was not started by the service manager, which gives exit code 1.
    if (!P::StartServiceCtrlDispatcherA(table)) {
        NS_LOG(NS_CORE::LOG_CRIT, "failed to start service control dispather for '%s': %s", d_name,
               lastErrorText());
        return 1;
    }
    return 0;
}

void Service::reportStatusLocked() {
    // Nothing is sent before the control handler is registered, or after stopped was sent; a
    // status changed meanwhile is still kept and sent by the next report.
    if (d_stopped_reported || d_handle == nullptr) return;
    P::SetServiceStatus(d_handle, &d_status);
    if (d_status.dwCurrentState == P::SERVICE_STOPPED) d_stopped_reported = true;
}

void Service::serviceMain(P::DWORD argc, char** argv) {
    Service* service = s_instance.load();
    // serviceMain runs only through the dispatcher, which needs a live Service; without one it
    // asserts and returns.
    if (service == nullptr) {
        CHECKF("");
        return;
    }
    NS_CORE::disableWinsockCleanup();
    {
        std::lock_guard<std::mutex> lock(service->d_status_mutex);
        service->d_status = {P::SERVICE_WIN32_OWN_PROCESS,
                             P::SERVICE_START_PENDING,
                             P::SERVICE_ACCEPT_STOP | P::SERVICE_ACCEPT_SHUTDOWN,
                             0,
                             0,
                             0,
                             0};
        // Cleared so a Service whose dispatcher runs again can report stopped again.
        service->d_stopped_reported = false;
    }
    NS_LOG_RAW(NS_CORE::LOG_INFO, "RegisterServiceCtrlHandler");
    // Registered outside the lock: the control handler may be called at once and takes the lock
    // itself, and any report it makes before d_handle is set is dropped.
    const P::SERVICE_STATUS_HANDLE handle =
        P::RegisterServiceCtrlHandlerA(service->d_name.c_str(), &Service::controlHandler);
    if (handle == nullptr) {
        NS_LOG(NS_CORE::LOG_CRIT, "failed to register control handler for '%s': %s",
               service->d_name, lastErrorText());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(service->d_status_mutex);
        service->d_handle = handle;
        // Reports whatever stands: start pending, or stop pending if a stop control came in while
        // d_handle was still null.
        service->reportStatusLocked();
        // A stop that came first keeps its stop-pending state.
        if (service->d_status.dwCurrentState == P::SERVICE_START_PENDING) {
            service->d_status.dwCurrentState = P::SERVICE_RUNNING;
            service->reportStatusLocked();
        }
    }
    NS_LOG_RAW(NS_CORE::LOG_INFO, "==== Start '%s'", service->d_name);
    const int result = service->d_run(static_cast<int>(argc), argv);
    NS_LOG_RAW(NS_CORE::LOG_INFO, "==== Completed '%s'", service->d_name);
    // The lock orders this report against a stop handler's, and the stopped guard in
    // reportStatusLocked keeps stopped last.
    std::lock_guard<std::mutex> lock(service->d_status_mutex);
    service->d_status.dwServiceSpecificExitCode = static_cast<P::DWORD>(result);
    service->d_status.dwCurrentState = P::SERVICE_STOPPED;
    service->reportStatusLocked();
}

void Service::controlHandler(P::DWORD control) {
    Service* service = s_instance.load();
    if (service == nullptr) {
        CHECKF("");
        return;
    }
    switch (control) {
        case P::SERVICE_CONTROL_STOP:
        case P::SERVICE_CONTROL_SHUTDOWN: {
            if (control == P::SERVICE_CONTROL_STOP)
                NS_LOG(NS_CORE::LOG_INFO, "SERVICE_CONTROL_STOP");
            else
                NS_LOG(NS_CORE::LOG_INFO, "SERVICE_CONTROL_SHUTDOWN");
            // Stored before the stop function runs, so the stop function and whatever it wakes can
            // read what asked for the stop; the signal is cleared so it does not keep a number
            // from an earlier console signal.
            s_stop_signal.store(0);
            s_stop_control.store(control);
            // Called without the status lock, so a run function that returns because of it can let
            // serviceMain take the lock for its final report.
            service->d_stop();
            std::lock_guard<std::mutex> lock(service->d_status_mutex);
            // A service that has already stopped keeps its stopped state instead of going back to
            // stop pending.
            if (service->d_status.dwCurrentState != P::SERVICE_STOPPED) {
                service->d_status.dwCurrentState = P::SERVICE_STOP_PENDING;
                service->d_status.dwCheckPoint = 0;
                service->d_status.dwWaitHint = 0;
            }
            service->reportStatusLocked();
            return;
        }
        case P::SERVICE_CONTROL_PAUSE:
            NS_LOG(NS_CORE::LOG_INFO, "SERVICE_CONTROL_PAUSE");
            // Only stop and shutdown are accepted, so pause and continue are not expected here.
            CHECKF("");
            break;
        case P::SERVICE_CONTROL_CONTINUE:
            NS_LOG(NS_CORE::LOG_INFO, "SERVICE_CONTROL_CONTINUE");
            CHECKF("");
            break;
        case P::SERVICE_CONTROL_INTERROGATE:
            NS_LOG(NS_CORE::LOG_INFO, "SERVICE_CONTROL_INTERROGATE");
            // Interrogate only asks for the status, which is re-reported below.
            break;
        default:
            // The message is the control's number, so 99 gives "99".
            CHECKF(std::to_string(control));
            break;
    }
    // Each control other than stop and shutdown re-reports the status unchanged.
    std::lock_guard<std::mutex> lock(service->d_status_mutex);
    service->reportStatusLocked();
}

}  // namespace NS_UTL
