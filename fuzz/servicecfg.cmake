# Loading and validating a service configuration file. The binary is named
# after its corpus directory, fuzz/corpus/servicecfg, as run.sh expects.
vela_fuzz_target(servicecfg_fuzz vela)
set_target_properties(servicecfg_fuzz PROPERTIES OUTPUT_NAME servicecfg)
