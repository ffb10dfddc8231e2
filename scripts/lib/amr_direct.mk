# Included after opencore-amr's own amrnb Makefile (scripts/windows-deps): builds its static
# library from the sources and flags that Makefile resolved, compiling each source straight
# instead of through libtool.
amr_direct_objects = $(addprefix amr-direct/,$(notdir $(libopencore_amrnb_la_SOURCES:.cpp=.o)))
vpath %.cpp $(sort $(srcdir) $(dir $(filter /%,$(libopencore_amrnb_la_SOURCES))))

amr-direct/%.o: %.cpp
	@mkdir -p amr-direct
	$(CXX) $(DEFS) $(DEFAULT_INCLUDES) $(INCLUDES) $(AM_CPPFLAGS) $(CPPFLAGS) $(AM_CXXFLAGS) $(CXXFLAGS) -c -o $@ $<

amr-direct/libopencore-amrnb.a: $(amr_direct_objects)
	rm -f $@
	$(AR) rcs $@ $^

.PHONY: amr-direct-library
amr-direct-library: amr-direct/libopencore-amrnb.a
