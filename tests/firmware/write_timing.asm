; SPDX-License-Identifier: MIT
; A PIC16F877A that times its own self-writes: RB0 rises just before a write
; and falls once it is over, so that the gpsim bridge's log of the pin's edges
; gives each write's length in instruction cycles. In turn: one data-EEPROM
; byte; the first three words of a flash block (which only fill the chip's
; write buffer); the block's fourth word (which erases and programs it).
        errorlevel -302
        radix   dec
        include "p16f877a.inc"
        __CONFIG _HS_OSC & _WDT_OFF & _PWRTE_ON & _BOREN_ON & _LVP_OFF & _CPD_OFF & _WRT_OFF & _DEBUG_OFF & _CP_OFF

        org     0
        clrf    PORTB
        bsf     STATUS, RP0
        bcf     TRISB, 0
        bcf     STATUS, RP0

        bsf     PORTB, 0
        bsf     STATUS, RP1     ; bank 2
        clrf    EEADRH
        clrf    EEADR
        movlw   0x5A
        movwf   EEDATA
        bsf     STATUS, RP0     ; bank 3
        bcf     EECON1, EEPGD
        call    Write
        bcf     PORTB, 0

        bsf     PORTB, 0
        movlw   0
        call    FlashWord
        movlw   1
        call    FlashWord
        movlw   2
        call    FlashWord
        bcf     PORTB, 0

        bsf     PORTB, 0
        movlw   3
        call    FlashWord
        bcf     PORTB, 0
Done:
        goto    Done

; W: the word's address within the block at 0x0800; from bank 0.
FlashWord:
        bsf     STATUS, RP1     ; bank 2
        movwf   EEADR
        movlw   0x08
        movwf   EEADRH
        movlw   0x12
        movwf   EEDATH
        movlw   0x34
        movwf   EEDATA
        bsf     STATUS, RP0     ; bank 3
        bsf     EECON1, EEPGD
        ; falls through

; The unlock sequence and the write, from bank 3; back in bank 0 once WR is
; clear.
Write:
        bsf     EECON1, WREN
        movlw   0x55
        movwf   EECON2
        movlw   0xAA
        movwf   EECON2
        bsf     EECON1, WR
        nop
        nop
Wait:
        btfsc   EECON1, WR
        goto    Wait
        bcf     EECON1, WREN
        bcf     STATUS, RP0
        bcf     STATUS, RP1     ; bank 0
        return

        end
