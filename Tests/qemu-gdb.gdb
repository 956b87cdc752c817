# gdb's side of Tests/qemu-gdb.sh, run once vantrel-start has stopped at the entry point.
# A marker line starts the output of each step.
echo == entry\n
pipe monitor info registers | grep -o "SMM=[01]"
break SmmHobLibConstructor
echo == constructor\n
continue
bt
break VantrelEntryPoint
echo == driver entry\n
continue
pipe monitor info registers | grep -o "SMM=[01]"
print mSmmHobLibHobList
finish
break SmmHobLibEndOfDxeNotify
echo == end of dxe\n
continue
next
finish
print mSmmHobLibHobList
echo == run to the end\n
delete
continue
