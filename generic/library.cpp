// libqelsecsrv.so is put together from the subsystems' archives; this unit
// only gives the library a source of its own.  Nothing runs at load time.
