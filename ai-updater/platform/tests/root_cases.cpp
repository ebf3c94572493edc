// The updater's cases that need root (test-support/test_main.cpp leaves them
// out as another account): the updater runs as root, and its storage, its
// service, its socket's peers and the packages it installs are root's alone.
extern "C" const char* tavrin_test_root_cases() {
  return "the updater's storage, service, socket and packages are root's alone\n"
         "ChatBackup.*:ChatCoordination.*:InstallationHooks.*:UpdaterConfig.*:BrokerUnitTest.*:Broker.*:"
         "DebianInstallation.*:HealthCheckProbe.*:UpdaterEndToEnd.*:FullUpdate.*:ServerSnapshot.*:StageCommandTest.*:"
         "StageTaskTest.*:WorkerRun.*:RecoverCommand.*:WorkerCommand.*:PipeServerTest.*:RefusingPipeServerTest.*:"
         "IdentifiedPipeServerTest.*:UpdaterSocket.*:UpdaterCommandLine.*:ReconcileRefusals.*:ReconcileNft.*:"
         "ChildProcessesTest.*:InstallerTest.*:InitializeTest.*:JournalTest.*:DependencyCheck.*:PruneTest.*:"
         "ServiceLog.*";
}
