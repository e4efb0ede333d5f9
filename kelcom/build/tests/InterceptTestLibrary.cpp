// A small library whose exports the interception tests hook. The functions are written in
// assembly so that their first instructions do not depend on the compiler or its options.
extern "C" {
int InterceptAdd(int aLeft, int aRight);
int InterceptTwice(int aValue);
}

asm(R"(
  .text
  .globl InterceptAdd
  .type InterceptAdd, @function
InterceptAdd:
  push %rbp
  mov %rsp, %rbp
  push %rbx
  sub $0x18, %rsp
  mov %edi, %eax
  mov %esi, %ebx
  add %ebx, %eax
  add $0x18, %rsp
  pop %rbx
  pop %rbp
  ret
  .size InterceptAdd, .-InterceptAdd

  .type InterceptTwiceBody, @function
InterceptTwiceBody:
  push %rbx
  mov $2, %ebx
  mov %edi, %eax
  mov %eax, %ecx
  mov %ebx, %edx
  mov %ecx, %eax
  imul %edx, %eax
  pop %rbx
  ret
  .size InterceptTwiceBody, .-InterceptTwiceBody

  .globl InterceptTwice
  .type InterceptTwice, @function
InterceptTwice:
  .byte 0xE9
  .long InterceptTwiceBody - . - 4
  int3
  int3
  .size InterceptTwice, .-InterceptTwice
)");
