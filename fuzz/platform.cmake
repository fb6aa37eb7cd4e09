# Fuzz targets of the settings, disk, file-system and version-record readers.
vela_fuzz_target(sfdisk_line_fuzz vela)
vela_fuzz_target(mount_table_fuzz vela)
vela_fuzz_target(version_fuzz updater_core)
vela_fuzz_target(saved_backup_fuzz updater_core)
