let f x = g x
