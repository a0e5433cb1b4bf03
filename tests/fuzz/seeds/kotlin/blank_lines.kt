class A {


    fun f() {

    }

}


