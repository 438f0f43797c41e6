// libkpx.so is linked whole from kpx_core; this unit only gives the target a source.
