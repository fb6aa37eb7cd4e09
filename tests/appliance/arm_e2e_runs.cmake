# The scenarios that run with the ARM updater (gtest filter patterns). Each
# pattern must name at least one scenario: the cross build's test
# arm.e2e_patterns fails when one names none, so a renamed scenario cannot
# drop out of the ARM suite unseen.
set(VELA_ARM_E2E_RUNS
  "Analysis/AnalysisRunTest.*"
  "CommandLine/*" "CommandLineTest.*"
  "DiskCheck/*"
  "Hooks/HookModeTest.*" "HooksTest.InTheInstallerEnvironmentTheOptionIsIgnored"
  "WholeRunTest.AWholeRunWithoutFlashPlacesThePackage" "PostAction/RecoveryPatchAsideTest.*" "PostAction/RerunTest.*"
  "WholeRunTest.ADanglingLinkAtTheDualHeadMarkerIsReplacedNotFollowed"
  "RecoverPatchCheckTest.*"
  "SoftCheck/*" "SoftCheckPlaceTest.ProgramPathWithoutDirectory" "SoftCheckPlaceTest.InstallerEnvironmentIgnoresTheOption"
  "UpdateRun/UpdateRunCaseTest.*/SmallUpdateForAnotherModel"
  "UpdateRun/UpdateRunCaseTest.*/NoFlashUpdate*"
  "UpdateRun/UpdateRunCaseTest.*/PackageNotNewer"
  "UpdateRun/UpdateRunCaseTest.*/DriverBufferRefused"
  "UpdateRun/UpdateRunCaseTest.*/FailureOnOtherBuildsLeavesServicesAlone"
  "UpdateRun/UsbBootUpdateTest.*"
  "PackageDirectoryTest.ABareProgramNameUsesUpdateBelowTheVolume"
  "PackageDirectoryTest.ADirectoryTooLongToKeepIsNotEntered"
  "UpdateRunTest.FailureOnBuild7135ResetsTheStopReasonOfPackages"
  "UpdateRun/UsbBootRestoreTest.*"
  "UpdateRun/UsbBootHeldDeviceTest.*"
  "UpdateRun/FailingBootDeviceTest.*/UsbBootDevice*"
  "EmmcUpdateTest.NoBootPartitionToMountStopsBeforeTheFlash"
  "UpdateRun/EmmcDamagedImageTest.*")
