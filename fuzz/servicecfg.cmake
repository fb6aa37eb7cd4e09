# Loading and validating a service configuration file.
vela_fuzz_target(servicecfg_fuzz vela)
