# What the first link of the harness carries for TSEG: the second link's bytes and the
# symbol list of that link (Harness.ld; the Makefile passes both file names).
    .section .smramcopy, "a", @progbits
    .p2align 4
    .globl HarnessSmramCopy, HarnessSmramCopyEnd, HarnessSymbols, HarnessSymbolsEnd
HarnessSmramCopy:
    .incbin SMRAM_COPY
HarnessSmramCopyEnd:
HarnessSymbols:
    .incbin SMRAM_COPY_SYMBOLS
HarnessSymbolsEnd:
    .byte 0
