// The error codes an `AppError` carries, as named constants: code compares and raises these names,
// never the texts. The texts are stable: the interface, the suite's applications and the job
// history see them. Pure constants, any thread.
#pragma once

namespace orvane::codes {

// Shared by every subsystem.
inline constexpr char kIo[] = "E-SYS-001";           // a file, folder or JSON operation failed
inline constexpr char kBadArgument[] = "E-SYS-002";  // an argument was refused; the message names it
inline constexpr char kSystem[] = "E-SYS-003";       // a system call or a blocking task failed

// Settings and reports.
inline constexpr char kSettingsWrite[] = "E-SET-010";    // the settings file could not be written
inline constexpr char kReportOutbox[] = "E-REPORT-040";  // the report outbox failed

// Local link, tray and windows.
inline constexpr char kLinkListen[] = "E-GATE-010";   // the local socket could not be created
inline constexpr char kExitTooSlow[] = "E-TRAY-001";  // the exit did not finish in time
inline constexpr char kTray[] = "E-TRAY-002";         // a tray or window action failed

// Installed applications.
inline constexpr char kManifestMissing[] = "E-MAIN-001";       // no manifest for the id
inline constexpr char kHotkeyRefused[] = "E-MAIN-005";         // the hotkey text is refused or taken
inline constexpr char kAppsFolderUnreadable[] = "E-INST-001";  // an apps folder cannot be listed
inline constexpr char kBadManifest[] = "E-INST-002";           // a manifest or an app id is refused
inline constexpr char kExecutableMissing[] = "E-INST-010";     // the program to start does not exist
inline constexpr char kStartFailed[] = "E-INST-011";           // the process cannot be created
inline constexpr char kAppBusy[] = "E-INST-013";               // a job of the application is under way
inline constexpr char kUninstallerMissing[] = "E-INST-020";    // the uninstaller does not exist
inline constexpr char kUninstallFailed[] = "E-INST-021";       // the removal or the uninstaller failed
inline constexpr char kUninstallTimeout[] = "E-INST-022";      // the uninstaller ran too long

// Releases, downloads, installs and updates.
inline constexpr char kHttpClient[] = "E-UPD-001";        // the HTTP client cannot be built or a request failed
inline constexpr char kBadRelease[] = "E-UPD-002";        // a catalogue or bundle answer is refused
inline constexpr char kServerError[] = "E-UPD-003";       // the service answered 5xx
inline constexpr char kNoSpace[] = "E-UPD-010";           // not enough free space for the job
inline constexpr char kDiskFull[] = "E-UPD-011";          // a file operation found the disk full
inline constexpr char kBadDownload[] = "E-UPD-020";       // a download was answered badly
inline constexpr char kDigestMismatch[] = "E-UPD-021";    // size or digest differ from the signed value
inline constexpr char kFileOperation[] = "E-UPD-030";     // any other file operation of a job failed
inline constexpr char kRolledBack[] = "E-UPD-031";        // the previous version was put back
inline constexpr char kRollbackFailed[] = "E-UPD-032";    // putting the previous version back was not possible
inline constexpr char kInstallerTimeout[] = "E-UPD-033";  // the installer ran too long
inline constexpr char kCloseTimeout[] = "E-UPD-040";      // the application did not close in time
inline constexpr char kElevationRefused[] = "E-UPD-041";  // administrator rights were refused
inline constexpr char kNoRelease[] = "E-UPD-050";         // no such release (or an HTTP status outside 2xx)
inline constexpr char kJobState[] = "E-UPD-051";          // the job is not in a state that allows this

// System components.
inline constexpr char kPrereqCatalog[] = "E-PRQ-001";  // the catalogue or one of its entries is refused
inline constexpr char kPrereqBusy[] = "E-PRQ-011";     // an install run of this process is under way

}  // namespace orvane::codes
